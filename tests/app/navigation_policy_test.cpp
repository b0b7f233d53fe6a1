#include "app/navigation_policy.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace qor {
namespace {

using Cases = std::vector<std::pair<std::string, LinkTarget>>;

void expectTargets(const Cases& cases) {
  for (const auto& [url, target] : cases) {
    EXPECT_EQ(classifyLink(url), target) << url;
  }
}

TEST(NavigationPolicyTest, LoopbackIsExactlyThreeHostsInAnyCase) {
  for (const char* host : {"127.0.0.1", "localhost", "LOCALHOST", "LocalHost", "::1"}) {
    EXPECT_TRUE(isLoopbackHost(host)) << host;
  }
  for (const char* host : {"127.0.0.2", "0.0.0.0", "[::1]", "::2", "localhost.", "my-machine",
                           "localhost.localdomain", "127.1", ""}) {
    EXPECT_FALSE(isLoopbackHost(host)) << host;
  }
  EXPECT_FALSE(isLoopbackHost(std::nullopt));
}

TEST(NavigationPolicyTest, LoopbackPagesStayWhateverThePortOrCase) {
  expectTargets({
      {"http://127.0.0.1:8088/", LinkTarget::loopbackPage},
      {"http://LOCALHOST:1234/x", LinkTarget::loopbackPage},
      {"http://[::1]:8088/", LinkTarget::loopbackPage},
      {"HTTPS://localhost/notes?id=3#top", LinkTarget::loopbackPage},
      {"http://user:secret@localhost/x", LinkTarget::loopbackPage},
      // Characters the web view leaves unescaped in canonical URLs.
      {"http://127.0.0.1:8088/a|b?q={1}^`", LinkTarget::loopbackPage},
      // The path is compared case-sensitively: this is an ordinary page.
      {"http://127.0.0.1:8088/__QOR/whatsapp", LinkTarget::loopbackPage},
      {"http://127.0.0.1:8088/__qor", LinkTarget::loopbackPage},
      {"http://127.0.0.1:8088/x/__qor/whatsapp", LinkTarget::loopbackPage},
  });
}

TEST(NavigationPolicyTest, ActionLinksAreLoopbackPathsUnderQor) {
  expectTargets({
      {"http://127.0.0.1:8088/__qor/whatsapp?phone=1", LinkTarget::qorAction},
      {"http://localhost:9/__qor/other", LinkTarget::qorAction},
      {"https://[::1]/__qor/", LinkTarget::qorAction},
      // Compared after percent-decoding.
      {"http://127.0.0.1:8088/__qor%2Fwhatsapp", LinkTarget::qorAction},
      {"http://127.0.0.1:8088/%5F%5Fqor/whatsapp", LinkTarget::qorAction},
      // A broken escape is compared as it stands.
      {"http://127.0.0.1:8088/__qor/%zz", LinkTarget::qorAction},
  });
}

TEST(NavigationPolicyTest, OtherHostsGoToTheBrowserEvenForActionPaths) {
  expectTargets({
      {"http://127.0.0.2/", LinkTarget::external},
      {"https://example.com/", LinkTarget::external},
      {"https://example.com/__qor/whatsapp?phone=1", LinkTarget::external},
      {"http://0.0.0.0:8088/", LinkTarget::external},
      {"http://[::2]:8088/", LinkTarget::external},
      {"http:///no-host", LinkTarget::external},
      {"HTTP://Example.COM", LinkTarget::external},
  });
}

TEST(NavigationPolicyTest, MailWhatsAppAndEverythingElse) {
  expectTargets({
      {"mailto:support@example.com?subject=Hi", LinkTarget::mail},
      {"MAILTO:a@b.c", LinkTarget::mail},
      {"whatsapp://send?phone=1", LinkTarget::whatsApp},
      {"WhatsApp://send", LinkTarget::whatsApp},
      {"about:blank", LinkTarget::other},
      {"data:text/html,<p>hi</p>", LinkTarget::other},
      {"blob:http://127.0.0.1:8088/5d1c", LinkTarget::other},
      {"file:///etc/passwd", LinkTarget::other},
      {"tel:+15550102222", LinkTarget::other},
      {"no scheme at all", LinkTarget::other},
      {"", LinkTarget::none},
  });
}

TEST(NavigationPolicyTest, WhatsAppActionReadsTheFirstPhoneAndText) {
  EXPECT_EQ(whatsAppRequest(
                "http://127.0.0.1:8088/__qor/whatsapp?phone=%2B1%20555-010-2222&text=Hi%20there"),
            (WhatsAppRequest{"+1 555-010-2222", "Hi there"}));
  // Later duplicates and other items are ignored; "+" is not a space.
  EXPECT_EQ(whatsAppRequest("http://localhost/__qor/whatsapp?x=1&text=a+b&phone=2&phone=3&text=c"),
            (WhatsAppRequest{"2", "a+b"}));
  // Missing items, items without "=" and empty values all give "".
  EXPECT_EQ(whatsAppRequest("http://localhost/__qor/whatsapp"), (WhatsAppRequest{"", ""}));
  EXPECT_EQ(whatsAppRequest("http://localhost/__qor/whatsapp?phone&text="),
            (WhatsAppRequest{"", ""}));
  // The name is decoded before it is compared; the first match wins even
  // when it has no value.
  EXPECT_EQ(whatsAppRequest("http://localhost/__qor/whatsapp?%70hone=7&text&text=late"),
            (WhatsAppRequest{"7", ""}));
  EXPECT_EQ(whatsAppRequest("http://localhost/__qor/whatsapp?text=%E4%BD%A0%E5%A5%BD"),
            (WhatsAppRequest{"", "你好"}));
  // A value that does not decode to text counts as no value.
  EXPECT_EQ(whatsAppRequest("http://localhost/__qor/whatsapp?text=%FF&phone=%zz"),
            (WhatsAppRequest{"", ""}));
  EXPECT_EQ(whatsAppRequest("http://localhost/__qor/whatsapp?phone=1#frag"),
            (WhatsAppRequest{"1", ""}));
}

TEST(NavigationPolicyTest, OnlyTheExactWhatsAppPathIsAnAction) {
  for (const char* url : {"http://localhost:8088/__qor/other?phone=1",
                          "http://localhost:8088/__qor/whatsapp/?phone=1",
                          "http://localhost:8088/__qor/WhatsApp?phone=1",
                          "http://localhost:8088/__qor/whatsappx", "not a url at all"}) {
    EXPECT_EQ(whatsAppRequest(url), std::nullopt) << url;
  }
  EXPECT_NE(whatsAppRequest("http://localhost/__qor%2Fwhatsapp?phone=1"), std::nullopt);
}

TEST(NavigationPolicyTest, PhoneKeepsOnlyNumbers) {
  EXPECT_EQ(phoneDigits("+1 (555) 010-9999"), "15550109999");
  EXPECT_EQ(phoneDigits("+1 555-010-2222"), "15550102222");
  EXPECT_EQ(phoneDigits("call me"), "");
  EXPECT_EQ(phoneDigits(""), "");
  // Other numerals are numbers too: Arabic-Indic digits, fractions, Roman numerals.
  EXPECT_EQ(phoneDigits("٠١٢ ½ Ⅻ x9"), "٠١٢½Ⅻ9");
  // Bytes that are not UTF-8 are dropped, the digits around them kept.
  EXPECT_EQ(phoneDigits("1\xff"
                        "2\xe2\x82"),
            "12");
}

TEST(NavigationPolicyTest, SendURLCarriesOnlyNonEmptyItems) {
  EXPECT_EQ(whatsAppSendURL("15550102222", "Hi there"),
            "whatsapp://send?phone=15550102222&text=Hi%20there");
  EXPECT_EQ(whatsAppSendURL("", ""), "whatsapp://send");
  EXPECT_EQ(whatsAppSendURL("42", ""), "whatsapp://send?phone=42");
  EXPECT_EQ(whatsAppSendURL("", "ok"), "whatsapp://send?text=ok");
  // Characters that would end the item or the query are escaped; the query's
  // own allowed characters, "+" among them, stay as they are.
  EXPECT_EQ(whatsAppSendURL("", "a&b=c#d%e+f/g?h"), "whatsapp://send?text=a%26b=c%23d%25e+f/g?h");
  EXPECT_EQ(whatsAppSendURL("", "你好 [x]"), "whatsapp://send?text=%E4%BD%A0%E5%A5%BD%20%5Bx%5D");
}

TEST(NavigationPolicyTest, ClickToChatPutsDigitsInThePathAndTextInTheQuery) {
  EXPECT_EQ(clickToChatURL("wa.me", "15550102222", "Hi there"),
            "https://wa.me/15550102222?text=Hi%20there");
  EXPECT_EQ(clickToChatURL("wa.me", "", ""), "https://wa.me/");
  EXPECT_EQ(clickToChatURL("chat.example.com:8443", "7", ""), "https://chat.example.com:8443/7");
  EXPECT_EQ(clickToChatURL("wa.me", "", "a&b"), "https://wa.me/?text=a%26b");
  // Non-ASCII numerals are escaped, so the address still parses.
  EXPECT_EQ(clickToChatURL("wa.me", "١½", ""), "https://wa.me/%D9%A1%C2%BD");
  EXPECT_EQ(clickToChatURL("wa.me:port", "1", ""), std::nullopt);
  EXPECT_EQ(clickToChatURL("[wa.me", "1", ""), std::nullopt);
}

// The whole action as the shell performs it, from the link to both outcomes.
TEST(NavigationPolicyTest, ActionLinkToClientAndFallbackAddresses) {
  const std::string link =
      "http://127.0.0.1:8088/__qor/whatsapp?phone=%2B1%20555-010-2222&text=Hi%20there";
  ASSERT_EQ(classifyLink(link), LinkTarget::qorAction);
  const auto request = whatsAppRequest(link);
  ASSERT_TRUE(request);
  const std::string digits = phoneDigits(request->phone);
  EXPECT_EQ(whatsAppSendURL(digits, request->text),
            "whatsapp://send?phone=15550102222&text=Hi%20there");
  EXPECT_EQ(clickToChatURL("wa.me", digits, request->text),
            "https://wa.me/15550102222?text=Hi%20there");
  EXPECT_EQ(classifyLink(whatsAppSendURL(digits, request->text)), LinkTarget::whatsApp);
}

}  // namespace
}  // namespace qor
