// The authorisation server over raw sockets on loopback, clocks injected:
// registration, the sign-in page, the code grant with PKCE and refresh
// tokens, as RFC 6749, 7591, 7636, 8252, 8414 and 9728 have them.
#include <gtest/gtest.h>

#include <fstream>

#include "analytics/feature_usage.h"
#include "base/html.h"
#include "mcp/auth/assistant_store.h"
#include "mcp_server/sign_in.h"
#include "oauth_flow.h"

namespace nolm::mcp::testing {
namespace {

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

Reply token(LoopbackMcp& mcp, const std::string& form) {
  auto reply = exchange(mcp.port(), "POST", "/oauth/token", form);
  EXPECT_TRUE(reply);
  return reply.value_or(Reply{});
}

std::string refresh_form(const std::string& refresh, const std::string& client_id = "") {
  std::string form = "grant_type=refresh_token&refresh_token=" + form_urlencode(refresh);
  if (!client_id.empty()) form += "&client_id=" + form_urlencode(client_id);
  return form;
}

void expect_oauth_error(const Reply& reply, int status, const char* error,
                        const char* description) {
  EXPECT_EQ(reply.status, status) << reply.body;
  EXPECT_EQ(reply.json()["error"], error) << reply.body;
  if (description) {
    EXPECT_EQ(reply.json()["error_description"], description) << reply.body;
  }
  EXPECT_EQ(reply.header("cache-control"), "no-store");
}

TEST(Registration, ChecksRedirectsNamesAndTheRate) {
  LoopbackMcp mcp;
  std::vector<Json> ten;
  for (int i = 0; i < 10; ++i)
    ten.push_back("http://127.0.0.1:" + std::to_string(4000 + i) + "/cb");
  std::vector<Json> eleven = ten;
  eleven.push_back("https://x.example/cb");
  std::string at_limit = "https://x.example/" + std::string(2048 - 18, 'a');
  struct Case {
    std::string body;
    int status;
    const char* error;
  };
  const Case cases[] = {
      {R"({"client_name":"x"})", 400, "invalid_redirect_uri"},
      {R"({"redirect_uris":[]})", 400, "invalid_redirect_uri"},
      {Json{{"redirect_uris", eleven}}.dump(), 400, "invalid_redirect_uri"},
      {Json{{"redirect_uris", {at_limit + "a"}}}.dump(), 400, "invalid_redirect_uri"},
      {R"({"redirect_uris":["http://192.0.2.7/cb"]})", 400, "invalid_redirect_uri"},
      {R"({"redirect_uris":["http://127.0.0.1:1@attacker.example/cb"]})", 400,
       "invalid_redirect_uri"},
      {"not json", 400, "invalid_client_metadata"},
      {R"({"redirect_uris":["http://127.0.0.1/cb"],"client_name":5})", 400,
       "invalid_client_metadata"},
      {R"({"redirect_uris":"http://127.0.0.1/cb"})", 400, "invalid_client_metadata"},
      {R"({"redirect_uris":["http://127.0.0.1/cb"],"redirect_uris":["http://127.0.0.1/cb"]})", 400,
       "invalid_client_metadata"},
      {Json{{"redirect_uris", ten}}.dump(), 201, nullptr},
      {Json{{"redirect_uris", {at_limit}}, {"scope", "x"}, {"grant_types", {"implicit"}}}.dump(),
       201, nullptr},
  };
  for (const auto& c : cases) {
    auto reply = exchange(mcp.port(), "POST", "/oauth/register", c.body);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status) << c.body.substr(0, 80);
    if (c.error) {
      EXPECT_EQ(reply->json()["error"], c.error) << c.body.substr(0, 80);
      if (std::string(c.error) == "invalid_redirect_uri") {
        EXPECT_EQ(reply->body, R"({"error":"invalid_redirect_uri"})");
      } else {
        EXPECT_EQ(reply->json()["error_description"], "not a registration");
      }
    }
  }
  auto named =
      exchange(mcp.port(), "POST", "/oauth/register",
               Json{{"redirect_uris", {kRedirect}}, {"client_name", std::string(100, 'n')}}.dump());
  EXPECT_EQ(named->json()["client_name"], std::string(80, 'n'));
  EXPECT_EQ(named->json()["client_id"].get<std::string>().size(), 84u);
  EXPECT_EQ(named->json()["client_id_issued_at"], 1772357400);
  EXPECT_EQ(named->json()["token_endpoint_auth_method"], "none");
  auto nameless =
      exchange(mcp.port(), "POST", "/oauth/register", Json{{"redirect_uris", {kRedirect}}}.dump());
  EXPECT_TRUE(nameless->json()["client_name"].is_null());
  EXPECT_FALSE(nameless->json().contains("client_secret"));

  // Four accepted so far; refused ones did not count. The 21st in 60 s is 429.
  for (int i = 4; i < 20; ++i)
    EXPECT_EQ(
        exchange(mcp.port(), "POST", "/oauth/register", Json{{"redirect_uris", {kRedirect}}}.dump())
            ->status,
        201)
        << i;
  auto limited =
      exchange(mcp.port(), "POST", "/oauth/register", Json{{"redirect_uris", {kRedirect}}}.dump());
  expect_oauth_error(*limited, 429, "temporarily_unavailable",
                     "too many registrations; try again in a minute");
  mcp.clock().advance(std::chrono::seconds(59));
  EXPECT_EQ(
      exchange(mcp.port(), "POST", "/oauth/register", Json{{"redirect_uris", {kRedirect}}}.dump())
          ->status,
      429);
  mcp.clock().advance(std::chrono::seconds(1));
  EXPECT_EQ(
      exchange(mcp.port(), "POST", "/oauth/register", Json{{"redirect_uris", {kRedirect}}}.dump())
          ->status,
      201);
}

TEST(Registration, NamesLoseTheirControlCharacters) {
  LoopbackMcp mcp;
  struct Case {
    std::string name;
    std::string kept;
  };
  const Case cases[] = {
      {"\x1b]0;x\aClaude", "]0;xClaude"},
      {"Gr\r\x1b[2Kok\x7f", "Gr[2Kok"},
      {"a\xc2\x9b"
       "b\xe2\x80\xa8"
       "c\xe2\x80\xa9",
       "abc"},
      {"caf\xc3\xa9 \xe2\x80\x94 ok", "caf\xc3\xa9 \xe2\x80\x94 ok"},
      // Cut after the cleaning: eighty characters that show.
      {std::string(50, '\a') + std::string(100, 'n'), std::string(80, 'n')},
  };
  for (const auto& c : cases) {
    auto reply = exchange(mcp.port(), "POST", "/oauth/register",
                          Json{{"redirect_uris", {kRedirect}}, {"client_name", c.name}}.dump());
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 201) << reply->body;
    EXPECT_EQ(reply->json()["client_name"], c.kept);
  }
  auto stored = mcp.run(auth::load_assistant_store(mcp.auth()));
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->clients.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(stored->clients[i].name, cases[i].kept);
}

TEST(Registration, PrunesOldAndSurplusClientsWithoutGrants) {
  auth::Limits limits;
  limits.registrations_per_window = 1000;
  LoopbackMcp mcp(limits);
  Tokens granted = sign_in(mcp);
  mcp.clock().advance(std::chrono::hours(25));
  std::string fresh = register_client_id(mcp);
  auto book = mcp.run(auth::load_assistant_store(mcp.auth()));
  ASSERT_EQ(book->clients.size(), 2u) << "the day-old client without a grant stayed";
  EXPECT_EQ(book->clients[0].id, granted.client_id);
  EXPECT_EQ(book->clients[1].id, fresh);
  for (int i = 0; i < 99; ++i) register_client_id(mcp);
  book = mcp.run(auth::load_assistant_store(mcp.auth()));
  ASSERT_EQ(book->clients.size(), 101u);  // 100 without a grant, one with
  EXPECT_EQ(book->clients[1].id, fresh);
  register_client_id(mcp);
  book = mcp.run(auth::load_assistant_store(mcp.auth()));
  ASSERT_EQ(book->clients.size(), 101u);
  EXPECT_EQ(book->clients[0].id, granted.client_id);
  EXPECT_NE(book->clients[1].id, fresh) << "the oldest client without a grant stayed";
}

TEST(SignInPage, ShowsTheAssistantAndCarriesTheRequest) {
  LoopbackMcp mcp;
  std::string client_id = register_client_id(mcp, "Ann's <Bot> & \"co\"");
  std::string query = "client_id=" + client_id + "&redirect_uri=" + form_urlencode(kRedirect) +
                      "&response_type=code&code_challenge=" + kChallenge +
                      "&code_challenge_method=S256&state=%22%3E%3Cscript%3E&resource=x";
  auto page = exchange(mcp.port(), "GET", "/oauth/authorize?" + query);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(page->header("x-frame-options"), "DENY");
  EXPECT_EQ(page->header("content-security-policy"),
            "default-src 'none'; style-src 'unsafe-inline'; frame-ancestors 'none'");
  EXPECT_NE(page->body.find("<h1>Connect Ann&#39;s &lt;Bot&gt; &amp; &quot;co&quot; to Nolm on "),
            std::string::npos);
  EXPECT_NE(
      page->body.find(
          "<input type=\"hidden\" name=\"client_id\" value=\"" + client_id +
          "\"><input type=\"hidden\" name=\"redirect_uri\" value=\"http://127.0.0.1:4000/cb\">"),
      std::string::npos);
  EXPECT_NE(page->body.find("name=\"state\" value=\"&quot;&gt;&lt;script&gt;\""),
            std::string::npos);
  EXPECT_EQ(page->body.find("<script>"), std::string::npos);
  EXPECT_NE(page->body.find("Sends you back to <b>127.0.0.1:4000</b>."), std::string::npos);

  // A wrong code: 401 with the error and the request again; then the right one.
  std::string code = new_pairing_code(mcp, false);
  auto wrong =
      exchange(mcp.port(), "POST", "/oauth/authorize", authorize_form(client_id, "WRON-GONE"));
  EXPECT_EQ(wrong->status, 401);
  EXPECT_NE(
      wrong->body.find(
          "<p class=\"error\">That code is wrong or has expired. Make a new one in Nolm.</p>"),
      std::string::npos);
  EXPECT_EQ(wrong->body.find("WRON-GONE"), std::string::npos)
      << "the typed code came back in the page";
  auto right = exchange(mcp.port(), "POST", "/oauth/authorize", authorize_form(client_id, code));
  EXPECT_EQ(right->status, 302);
  EXPECT_FALSE(right->has("content-type"));
  std::string location = right->header("location");
  EXPECT_TRUE(location.starts_with(std::string(kRedirect) + "?code=")) << location;
  EXPECT_TRUE(location.ends_with("&state=xyz")) << location;
  EXPECT_EQ(code_of(*right).size(), 72u);
  auto again = exchange(mcp.port(), "POST", "/oauth/authorize", authorize_form(client_id, code));
  ASSERT_TRUE(again) << "no answer";
  EXPECT_EQ(again->status, 401) << "a pairing code worked twice";
}

TEST(SignInPage, RequestsThatFailTheirChecksNeverLeaveTheServer) {
  LoopbackMcp mcp;
  std::string client_id = register_client_id(mcp);
  auto with = [&](std::string form, const std::string& key, const std::string& value) {
    auto at = form.find(key + "=");
    auto end = form.find('&', at);
    return form.replace(at, end - at, key + "=" + value);
  };
  std::string code = new_pairing_code(mcp, false);
  std::string good = authorize_form(client_id, code);
  struct Case {
    std::string form;
    const char* message;
  };
  const Case cases[] = {
      {with(good, "client_id", "nolm-client-unknown"),
       "This assistant is not registered here. Remove the connector and add it again."},
      {with(good, "redirect_uri", form_urlencode("http://localhost:4000/cb")),
       "The address this sign-in returns to was not registered."},
      {with(good, "redirect_uri", form_urlencode("http://127.0.0.1:4000/other")),
       "The address this sign-in returns to was not registered."},
      {with(good, "redirect_uri", form_urlencode("http://127.0.0.1:4000@attacker.example/cb")),
       "The address this sign-in returns to was not registered."},
      {with(good, "code_challenge_method", "plain"),
       "This sign-in request is not one Nolm answers: it needs PKCE (S256)."},
      {with(good, "code_challenge", ""),
       "This sign-in request is not one Nolm answers: it needs PKCE (S256)."},
      {with(good, "response_type", "token"),
       "This sign-in request is not one Nolm answers: it needs PKCE (S256)."},
  };
  for (const auto& c : cases) {
    for (const char* method : {"GET", "POST"}) {
      auto reply = std::string(method) == "GET"
                       ? exchange(mcp.port(), "GET", "/oauth/authorize?" + c.form)
                       : exchange(mcp.port(), "POST", "/oauth/authorize", c.form);
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->status, 400) << method << " " << c.form;
      EXPECT_FALSE(reply->has("location")) << method << " " << c.form;
      EXPECT_NE(reply->body.find("<h1>Can't connect</h1><p>" + html_escape(c.message) + "</p>"),
                std::string::npos)
          << method << " " << c.form;
    }
  }
  // None of those spent the pairing code.
  EXPECT_EQ(exchange(mcp.port(), "POST", "/oauth/authorize", good)->status, 302);
  // A redirect that a header cannot carry: the page, not a redirect.
  auto control = exchange(mcp.port(), "POST", "/oauth/register",
                          Json{{"redirect_uris", {"https://x.example/cb\x01"}}}.dump());
  ASSERT_EQ(control->status, 201);
  std::string form = authorize_form(control->json()["client_id"], new_pairing_code(mcp, false),
                                    "https://x.example/cb\x01");
  auto unusable = exchange(mcp.port(), "POST", "/oauth/authorize", form);
  EXPECT_EQ(unusable->status, 400);
  EXPECT_NE(unusable->body.find("not one a browser can open"), std::string::npos);
}

TEST(CodeGrant, SpendsCodesOnceAndChecksEveryBinding) {
  LoopbackMcp mcp;
  std::string client_id = register_client_id(mcp);
  analytics::UsageCapture usage;
  events::EventCapture events(mcp.sink());

  // RFC 7636 appendix B: the verifier matches; the code is then spent.
  std::string code = issue_code(mcp, client_id, false);
  auto granted = token(mcp, code_exchange_form(client_id, code));
  ASSERT_EQ(granted.status, 200) << granted.body;
  EXPECT_EQ(granted.json()["expires_in"], 3600);
  EXPECT_EQ(granted.json()["token_type"], "Bearer");
  EXPECT_TRUE(granted.json()["access_token"].get<std::string>().starts_with("nolm_at_"));
  EXPECT_EQ(granted.json()["refresh_token"].get<std::string>().size(), 80u);
  expect_oauth_error(token(mcp, code_exchange_form(client_id, code)), 400, "invalid_grant",
                     "unknown or used code");
  ASSERT_EQ(events.events().size(), 1u);
  EXPECT_EQ(events.events()[0].name, "mcp_assistants_changed");
  ASSERT_EQ(usage.events().size(), 1u);
  EXPECT_EQ(usage.events()[0].properties, R"({"feature":"mcp_assistant"})");

  code = issue_code(mcp, client_id, false);
  expect_oauth_error(token(mcp, code_exchange_form(client_id, code, "wrong-verifier")), 400,
                     "invalid_grant", "PKCE verifier does not match");
  expect_oauth_error(token(mcp, code_exchange_form(client_id, code)), 400, "invalid_grant",
                     "unknown or used code");

  struct Case {
    std::string form;
    std::chrono::seconds age;
    const char* description;
  };
  std::vector<std::pair<std::string, Case>> cases;
  auto add = [&](std::chrono::seconds age, auto make, const char* description) {
    std::string c = issue_code(mcp, client_id, false);
    cases.push_back({c, Case{make(c), age, description}});
  };
  add(
      std::chrono::seconds(0),
      [&](const std::string& c) {
        return code_exchange_form(client_id, c, kVerifier, "http://127.0.0.1:4001/cb");
      },
      "code does not match this request");
  add(
      std::chrono::seconds(0),
      [&](const std::string& c) { return code_exchange_form(client_id + "x", c); },
      "code does not match this request");
  add(
      std::chrono::seconds(0),
      [&](const std::string& c) {
        return "grant_type=authorization_code&code=" + c + "&client_id=" + client_id +
               "&code_verifier=" + kVerifier;
      },
      "code does not match this request");
  for (auto& [c, k] : cases) {
    mcp.clock().advance(k.age);
    expect_oauth_error(token(mcp, k.form), 400, "invalid_grant", k.description);
  }
  // A code 301 seconds old.
  code = issue_code(mcp, client_id, false);
  mcp.clock().advance(std::chrono::seconds(301));
  expect_oauth_error(token(mcp, code_exchange_form(client_id, code)), 400, "invalid_grant",
                     "code does not match this request");
  // 300 seconds exactly still passes.
  code = issue_code(mcp, client_id, false);
  mcp.clock().advance(std::chrono::seconds(300));
  EXPECT_EQ(token(mcp, code_exchange_form(client_id, code)).status, 200);

  // RFC 8252: a loopback redirect on another port is accepted, then
  // required byte for byte at the token endpoint.
  code = issue_code(mcp, client_id, false, "http://127.0.0.1:51234/cb");
  expect_oauth_error(token(mcp, code_exchange_form(client_id, code)), 400, "invalid_grant",
                     "code does not match this request");
  code = issue_code(mcp, client_id, false, "http://127.0.0.1:51234/cb");
  EXPECT_EQ(token(mcp, code_exchange_form(client_id, code, kVerifier, "http://127.0.0.1:51234/cb"))
                .status,
            200);

  for (const char* grant_type : {"grant_type=password", "grant_type=", "code=x"})
    expect_oauth_error(token(mcp, grant_type), 400, "unsupported_grant_type",
                       "authorization_code or refresh_token");
}

TEST(CodeGrant, RefreshRotatesAndRefusesWhatIsGone) {
  LoopbackMcp mcp;
  Tokens first = sign_in(mcp);
  Tokens other = sign_in(mcp);
  auto refreshed = token(mcp, refresh_form(first.refresh));
  ASSERT_EQ(refreshed.status, 200) << refreshed.body;
  std::string next = refreshed.json()["refresh_token"];
  const char* gone = "unknown, expired or revoked refresh token";
  expect_oauth_error(token(mcp, refresh_form(first.refresh)), 400, "invalid_grant", gone);
  // The access token from before the refresh still works for its hour.
  EXPECT_EQ(
      exchange(mcp.port(), "POST", "/mcp", R"({"id":1,"method":"ping"})", bearer(first.access))
          ->status,
      200);
  expect_oauth_error(token(mcp, refresh_form(next, other.client_id)), 400, "invalid_grant", gone);
  auto with_client = token(mcp, refresh_form(next, first.client_id));
  ASSERT_EQ(with_client.status, 200);
  next = with_client.json()["refresh_token"];

  // "mcp.json" holds digests, never a token.
  std::string file = slurp(mcp.dir() / "mcp.json");
  for (const auto& secret : {first.access, first.refresh, next, other.access, other.refresh})
    EXPECT_EQ(file.find(secret), std::string::npos);
  EXPECT_NE(file.find(auth::sha256_hex(next)), std::string::npos);

  // Thirty days without a refresh: expired.
  mcp.clock().advance(std::chrono::seconds(2592000));
  expect_oauth_error(token(mcp, refresh_form(next)), 400, "invalid_grant", gone);
  // Revoked.
  auto book = mcp.run(auth::load_assistant_store(mcp.auth()));
  ASSERT_TRUE(mcp.run(auth::revoke_assistant(mcp.auth(), book->grants[1].id, mcp.sink())));
  expect_oauth_error(token(mcp, refresh_form(other.refresh)), 400, "invalid_grant", gone);
}

TEST(CodeGrant, ReadOnlyPairingMakesAReadGrant) {
  LoopbackMcp mcp;
  sign_in(mcp, true);
  auto book = mcp.run(auth::load_assistant_store(mcp.auth()));
  ASSERT_EQ(book->grants.size(), 1u);
  EXPECT_EQ(book->grants[0].access, auth::Access::Read);
  EXPECT_EQ(book->grants[0].name, "Test Assistant");
  EXPECT_EQ(book->grants[0].id.size(), 12u);
}

TEST(CodeGrant, NoSecretReachesALogOrAnEvent) {
  LoopbackMcp mcp;
  events::EventCapture events(mcp.sink());
  ::testing::internal::CaptureStderr();
  std::string client_id = register_client_id(mcp);
  std::string pairing = new_pairing_code(mcp, false);
  auto redirect =
      exchange(mcp.port(), "POST", "/oauth/authorize", authorize_form(client_id, pairing));
  std::string code = code_of(*redirect);
  auto granted = token(mcp, code_exchange_form(client_id, code));
  std::string refreshed = token(mcp, refresh_form(granted.json()["refresh_token"])).body;
  token(mcp, code_exchange_form(client_id, code));  // a refused reuse
  exchange(mcp.port(), "POST", "/mcp", "not json", bearer(granted.json()["access_token"]));
  std::string logged = ::testing::internal::GetCapturedStderr();
  std::string emitted;
  for (const auto& e : events.events()) emitted += e.name + e.payload;
  for (std::string secret : {pairing, code, granted.json()["access_token"].get<std::string>(),
                             granted.json()["refresh_token"].get<std::string>(),
                             Json::parse(refreshed)["access_token"].get<std::string>()}) {
    EXPECT_EQ(logged.find(secret), std::string::npos) << secret;
    EXPECT_EQ(emitted.find(secret), std::string::npos) << secret;
  }
}

}  // namespace
}  // namespace nolm::mcp::testing
