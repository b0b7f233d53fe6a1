#include "app/navigation_policy.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qor {
namespace {

using enum LinkTarget;

// Scheme and host in any case, any port; the path percent-decoded (if it can be), in its case.
// The host is read as the web engine reads it: a host holding a character no host can hold
// (";", "%") is not loopback, and "\\" ends the authority.
TEST(NavigationPolicyTest, ClassifiesLinks) {
  const std::map<LinkTarget, std::vector<std::string>> cases = {
      {loopbackPage,
       {"http://127.0.0.1:8088/", "http://LOCALHOST:1234/x", "http://[::1]:8088/",
        "HTTPS://localhost/notes?id=3#top", "http://user:secret@localhost/x",
        "http://127.0.0.1:8088/a|b?q={1}^`", "http://127.0.0.1:8088/__QOR/whatsapp",
        "http://127.0.0.1:8088/__qor", "http://[::1]/x/__qor/y", "http://localhost\\@evil.example/",
        "http://a@b@127.0.0.1/"}},
      {qorAction,
       {"http://127.0.0.1:8088/__qor/whatsapp?phone=1", "http://localhost:9/__qor/x",
        "https://[::1]/__qor/", "http://127.0.0.1:8088/%5F%5Fqor%2Fwhatsapp",
        "http://127.0.0.1:8088/__qor/%zz"}},
      {external,
       {"http://127.0.0.2/", "https://example.com/__qor/whatsapp", "http://0.0.0.0/",
        "http://[::2]:8088/", "http:///no-host", "http://localhost.:8088/", "http://127.1/",
        "HTTP://Example.COM", "http://localhost;.evil.example/", "http://127.0.0.1;x:8088/",
        "http://localhost%3B.evil/", "http://[::1];x/", "http://localhost:80x/",
        "http://evil.example\\@localhost/", "http://local%68ost/"}},
      {mail, {"mailto:support@example.com?subject=Hi", "MAILTO:a@b.c"}},
      {whatsApp, {"whatsapp://send?phone=1", "WhatsApp://send"}},
      {other,
       {"about:blank", "data:text/html,<p>hi</p>", "blob:http://127.0.0.1:8088/5d1c",
        "file:///etc/passwd", "tel:+15550102222", "no scheme at all"}},
      {none, {""}},
  };
  for (const auto& [target, urls] : cases) {
    for (const auto& url : urls) EXPECT_EQ(classifyLink(url), target) << url;
  }
}

// The text is read as the web engine reads it before parsing: up to a NUL, without blanks at
// its ends or tabs and line breaks inside; and the authority only right after "<scheme>://".
// Each of these once stayed in the window while the engine would have left the gateway.
TEST(NavigationPolicyTest, ReadsTheTextAsTheWebEngineDoes) {
  using namespace std::string_literals;
  const std::pair<std::string, LinkTarget> cases[] = {
      {"ht\x0Atp://1/t", external},
      {" http://evil.example/", external},
      {"\x01https://evil.example/\x7F ", external},
      {"http://evil.example\0@localhost/"s, external},
      {"http:/h://127.0.0.1:8088/__QOR/whatsapp", external},
      {"http:evil.example/?r=x://localhost", external},
      {"\thttp://127.0.0.1:8088/\r\n", loopbackPage},
      {"http://local\thost/__qor/what\nsapp", qorAction},
      {"about:blank\0http://evil.example/"s, other},
      {" \t\n", none},
  };
  for (const auto& [url, target] : cases) EXPECT_EQ(classifyLink(url), target) << url;
  EXPECT_EQ(whatsAppRequest(" http://localhost/__qor/whats\tapp?phone=1\n"),
            (WhatsAppRequest{"1", ""}));
}

// The first item of each name wins, even without a value; "+" is no space; "%FF" no text.
TEST(NavigationPolicyTest, ReadsTheWhatsAppActionLink) {
  const std::string base = "http://localhost/__qor/whatsapp";
  const std::pair<std::string, WhatsAppRequest> cases[] = {
      {base + "?phone=%2B1%20555-010-2222&text=Hi%20there", {"+1 555-010-2222", "Hi there"}},
      {base + "?x=1&text=a+b&phone=2&phone=3&text=c", {"2", "a+b"}},
      {base + "?%70hone=7&text&text=late", {"7", ""}},
      {base, {"", ""}},
      {base + "?text=%E4%BD%A0%E5%A5%BD", {"", "你好"}},
      {base + "?text=%FF&phone=%zz", {"", ""}},
      {"http://localhost/__qor%2Fwhatsapp?phone=1", {"1", ""}}};
  for (const auto& [url, request] : cases) EXPECT_EQ(whatsAppRequest(url), request) << url;
  const std::vector<std::string> others = {base + "/", base + "x", "http://[::1]/__qor/WhatsApp",
                                           "http://[::1]/__qor/x", "not a url"};
  for (const auto& url : others) EXPECT_EQ(whatsAppRequest(url), std::nullopt) << url;
}

// Digits are numerals of any kind; chat addresses carry non-empty items, escaped to parse.
TEST(NavigationPolicyTest, BuildsChatAddresses) {
  const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
      {phoneDigits("+1 (555) 010-9999"), "15550109999"},
      {phoneDigits("٠١٢ ½ Ⅻ x9"), "٠١٢½Ⅻ9"},
      {phoneDigits(std::string("1\xff") + "2\xe2\x82"), "12"},
      {whatsAppSendURL("1", "Hi there"), "whatsapp://send?phone=1&text=Hi%20there"},
      {whatsAppSendURL("", ""), "whatsapp://send"},
      {whatsAppSendURL("42", ""), "whatsapp://send?phone=42"},
      {whatsAppSendURL("", "&=#%+/? 你"), "whatsapp://send?text=%26=%23%25+/?%20%E4%BD%A0"},
      {clickToChatURL("wa.me", "1", "Hi there"), "https://wa.me/1?text=Hi%20there"},
      {clickToChatURL("wa.me", "", ""), "https://wa.me/"},
      {clickToChatURL("x.org:8443", "7", "a&b"), "https://x.org:8443/7?text=a%26b"},
      {clickToChatURL("wa.me", "١½", ""), "https://wa.me/%D9%A1%C2%BD"},
      {clickToChatURL("[wa.me", "1", ""), std::nullopt}};
  for (const auto& [actual, expected] : cases) EXPECT_EQ(actual, expected);
}

}  // namespace
}  // namespace qor
