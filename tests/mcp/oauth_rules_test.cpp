// The authorisation server's rules as tables: base addresses, the redirect
// addresses it accepts and matches, the texts of the sign-in page, pairing
// codes, digests and the times of "mcp.json".
#include <gtest/gtest.h>

#include "base/html.h"
#include "mcp/auth/assistant_store.h"
#include "mcp/auth/pairing.h"
#include "mcp/auth/tokens.h"
#include "mcp_server/oauth.h"
#include "mcp_server/sign_in.h"

namespace nolm::mcp {
namespace {

TEST(ServerBaseUrl, LoopbackNamesArePlainHttp) {
  struct Case {
    std::optional<std::string> host;
    const char* base;
  };
  const Case cases[] = {{"localhost:8080", "http://localhost:8080"},
                        {"127.0.0.1", "http://127.0.0.1"},
                        {"[::1]:9", "http://[::1]:9"},
                        {"LOCALHOST", "https://LOCALHOST"},
                        {"127.0.0.10", "https://127.0.0.10"},
                        {"host.example", "https://host.example"},
                        {"", "https://"},
                        {std::nullopt, "http://127.0.0.1"},
                        {"bad\x01host", "http://127.0.0.1"},
                        {"h\xc3\xa9", "http://127.0.0.1"}};
  for (const auto& c : cases)
    EXPECT_EQ(server_base_url(c.host), c.base) << c.host.value_or("<none>");
}

// Plain http passes for the loopback names alone, with an optional numeric port; https needs its
// "//" and no user information. A private scheme starts with a letter and may hold digits, "." and
// "+", but no underscore. Schemes that a browser would run or open locally, such as "javascript"
// and "file", are refused in whatever case the table writes them.
TEST(RedirectUri, AcceptsLoopbackHttpHttpsAndPrivateSchemesOnly) {
  struct Case {
    const char* uri;
    bool accepted;
  };
  const Case cases[] = {
      {"http://localhost:3000/callback", true},
      {"http://127.0.0.1/cb", true},
      {"http://[::1]:5000/", true},
      {"https://192.0.2.7/cb", true},
      {"myapp:/oauth", true},
      {"my.app+x://callback", true},
      {"http://192.0.2.7/cb", false},
      {"HTTP://localhost/cb", false},
      {"https:192.0.2.7", false},
      {"javascript:alert(1)", false},
      {"JavaScript:x", false},
      {"data:text/html,x", false},
      {"1app:/cb", false},
      {"my_app:/cb", false},
      {":/cb", false},
      {"callback", false},
      {"file:///etc/passwd", false},
      {"vbscript:x", false},
      // User information: a browser opens the host after the "@".
      {"http://127.0.0.1:1@attacker.example/cb", false},
      {"http://localhost@attacker.example/cb", false},
      {"https://user@host.example/cb", false},
      {"myapp://user@callback", false},
      {"http://127.0.0.1:4000x/cb", false},
      {"http://127.0.0.1:/cb", false},
      {"http://localhost.attacker.example/cb", false},
  };
  for (const auto& c : cases) EXPECT_EQ(redirect_uri_acceptable(c.uri), c.accepted) << c.uri;
}

// The key is the address with its port cut out, so two loopback addresses that differ just in port
// have equal keys. No key means the address is not a well-formed loopback one and gets no such
// leniency.
TEST(LoopbackKey, DropsThePortOfTheThreeNamesOnly) {
  struct Case {
    const char* uri;
    std::optional<std::string> key;
  };
  const Case cases[] = {{"http://127.0.0.1:4000/cb", "http://127.0.0.1/cb"},
                        {"http://127.0.0.1/cb?x=1#f", "http://127.0.0.1/cb?x=1#f"},
                        {"http://localhost", "http://localhost"},
                        {"http://[::1]:5000/", "http://[::1]/"},
                        {"http://127.0.0.1:1@attacker.example/cb", std::nullopt},
                        {"http://localhost:80:80/", std::nullopt},
                        {"http://127.0.0.2:4000/cb", std::nullopt},
                        {"https://127.0.0.1:4000/cb", std::nullopt},
                        {"http://[::1]x/", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(loopback_key(c.uri), c.key) << c.uri;
}

TEST(RedirectRegistered, LoopbackOnAnyPortOtherwiseExactly) {
  const std::vector<std::string> registered{"http://127.0.0.1:4000/cb", "https://host.example/cb"};
  struct Case {
    const char* uri;
    bool matches;
  };
  const Case cases[] = {{"http://127.0.0.1:51234/cb", true},
                        {"http://127.0.0.1/cb", true},
                        {"http://localhost:4000/cb", false},
                        {"http://127.0.0.1:4000/other", false},
                        {"https://host.example/cb", true},
                        {"https://host.example/cb/", false},
                        {"http://127.0.0.1:1@attacker.example/cb", false}};
  for (const auto& c : cases)
    EXPECT_EQ(redirect_uri_registered(registered, c.uri), c.matches) << c.uri;
}

TEST(SignInTexts, HostsNamesEscapesAndHiddenFields) {
  // The host runs from "://" to the next slash, port included; without "://" the text up to the
  // first slash is taken.
  EXPECT_EQ(redirect_host("myapp://callback/x"), "callback");
  EXPECT_EQ(redirect_host("http://127.0.0.1:4000/cb?x=1"), "127.0.0.1:4000");
  EXPECT_EQ(redirect_host("noscheme/x"), "noscheme");
  EXPECT_EQ(html_escape("&<>\"'"), "&amp;&lt;&gt;&quot;&#39;");
  // Values are decoded first and then escaped for HTML: "%22%3E" becomes a quote and ">" and is
  // written as "&quot;&gt;". The pairing code is dropped, so one in the query does not travel on
  // in the form.
  EXPECT_EQ(hidden_fields("a=1&pairing_code=X&b=%22%3E"),
            "<input type=\"hidden\" name=\"a\" value=\"1\"><input type=\"hidden\" name=\"b\" "
            "value=\"&quot;&gt;\">");
  struct Case {
    std::optional<std::string> name;
    const char* shown;
  };
  // A name of nothing but spaces counts as none, yet a usable name keeps its outer spaces.
  for (const auto& c : {Case{"Claude", "Claude"}, Case{" x ", " x "}, Case{"   ", "An assistant"},
                        Case{"", "An assistant"}, Case{std::nullopt, "An assistant"}}) {
    auth::Client client;
    client.name = c.name;
    EXPECT_EQ(client_display_name(client), c.shown);
  }
  // The last of a repeated parameter wins, and "state=" reads as empty text, while a parameter
  // that is not there at all stays unset.
  auto params = parse_authorise_params("state=&client_id=a&client_id=b&scope=x");
  EXPECT_EQ(params.client_id, "b");
  EXPECT_EQ(params.state, "");
  EXPECT_FALSE(params.pairing_code);
}

TEST(PairingCodes, UseTheAlphabetAndReadAsTyped) {
  // Each byte picks a character by its remainder modulo 30: 29 gives the last one, "9", 30 wraps
  // round to "A", and 255 leaves 15, which is "S".
  const std::uint8_t bytes[] = {0, 29, 30, 255, 59, 60, 1, 2};
  EXPECT_EQ(auth::make_pairing_code(bytes, 8), "A9AS9ABC");
  EXPECT_EQ(auth::normalize_pairing_code("abcd-efgh"), "ABCDEFGH");
  EXPECT_EQ(auth::normalize_pairing_code(" ab cd\tef-gh "), "ABCDEFGH");
  // Bytes that are not ASCII letters or digits are dropped, so both bytes of "é" go and the digit
  // remains.
  EXPECT_EQ(auth::normalize_pairing_code("é-1"), "1");
}

TEST(Digests, Rfc7636AppendixBAndHexForms) {
  EXPECT_EQ(auth::pkce_s256("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  EXPECT_EQ(auth::sha256_hex("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  std::string token = auth::random_token_text("nolm_at_");
  // Eight characters of prefix and 72 of random text.
  EXPECT_EQ(token.size(), 80u);
  EXPECT_TRUE(token.starts_with("nolm_at_"));
  EXPECT_EQ(token.substr(8).find_first_not_of("0123456789abcdef-"), std::string::npos);
  EXPECT_TRUE(auth::same_secret("abc", "abc"));
  EXPECT_FALSE(auth::same_secret("abc", "abd"));
  // A matching prefix is not enough; the lengths have to agree as well.
  EXPECT_FALSE(auth::same_secret("abc", "ab"));
}

// The fraction has no digits, three, six or nine, whichever is the shortest that loses nothing:
// 125 ms is written ".125", while one microsecond more needs ".125001".
TEST(StoreTimes, WriteOnlyTheFractionNeededAndCompareInstants) {
  using namespace std::chrono;
  const auth::Utc at = system_clock::time_point(seconds(1772357400));  // 2026-03-01T09:30:00Z
  EXPECT_EQ(auth::store_time(at), "2026-03-01T09:30:00+00:00");
  EXPECT_EQ(auth::store_time(at + milliseconds(125)), "2026-03-01T09:30:00.125+00:00");
  EXPECT_EQ(auth::store_time(at + microseconds(125001)), "2026-03-01T09:30:00.125001+00:00");
  EXPECT_EQ(auth::store_time(at + nanoseconds(1)), "2026-03-01T09:30:00.000000001+00:00");
  // 11:30:01 at +02:00 is 09:30:01 UTC, one second after "at", so the grant lives. One second less
  // is the very instant and already counts as expired. Comparing the texts would get both wrong.
  EXPECT_TRUE(auth::grant_is_live("2026-03-01T11:30:01+02:00", at));
  EXPECT_FALSE(auth::grant_is_live("2026-03-01T11:30:00+02:00", at));
  EXPECT_FALSE(auth::grant_is_live("not a time", at));
}

}  // namespace
}  // namespace nolm::mcp
