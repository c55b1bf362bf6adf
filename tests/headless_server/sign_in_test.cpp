// The product sign-in of the real nolm-serve against the HTTPS fake of the
// account site: the authorisation address, the browser's way back through the
// site's redirect, each outcome's page and status, the refresh, sign-out, the
// checks, and the result page itself.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <future>
#include <regex>
#include <thread>

#include "account_serve_fixture.h"
#include "headless_server/sign_in_page.h"
#include "support/eventually.h"
#include "support/source_paths.h"

namespace nolm::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using nolm::testing::curl;
using nolm::testing::eventually;
using nolm::testing::slurp;
using nolm::testing::write_file;

// The stored account and the status are compared with this whole object, so its null fields must
// come through as well: a server that dropped githubLogin would fail those comparisons.
Json user(const std::string& id, const std::string& name = "Ann") {
  return {{"id", id},
          {"name", name},
          {"email", "ann@example.com"},
          {"username", "ann"},
          {"githubLogin", nullptr},
          {"image", nullptr},
          {"providers", {"github"}}};
}

// The site's good answer to a code exchange. It carries two tokens: the one under "account"
// belongs to the user and varies with the argument, the outer one belongs to the server's link and
// stays "link-secret" unless a test overwrites it. The server's id shows up again as serverId in
// org-link.json.
Json exchange_answer(const std::string& account_token) {
  return {{"account", {{"token", account_token}, {"user", user("u1")}}},
          {"token", "link-secret"},
          {"server", {{"id", "srv1"}, {"name", "box"}}},
          {"org", {{"id", "o1"}, {"name", "Org"}, {"slug", "org"}}}};
}
// One planned reply of the fake site. A test may add "delay_ms" to the result to hold the reply
// back.
Json answer(int status, const Json& body) { return {{"status", status}, {"body", body}}; }

// Plays the browser's side of a sign-in: start_sign_in asks the server for the authorisation
// address, state_of takes the state out of it, and callback returns to the server with that state
// and a made-up code, so most tests never visit the site's own authorisation page.
class SignIn : public AccountServe {
 protected:
  void SetUp() override {
    secrets_ = {"account-1", "account-2", "link-secret"};
    // One planned answer serves repeated exchanges: AnotherTokenOfTheAccountWithdrawsTheOldOne
    // signs in twice on this plan and gets account-1 both times. A later plan for the same request
    // takes its place.
    site_.plan("POST /api/app/token", Json::array({answer(200, exchange_answer("account-1"))}));
  }

  // A new pending sign-in; its authorisation address.
  std::string start_sign_in(const std::string& method = "github") {
    Json started = call("account_sign_in_start", {{"method", method}});
    EXPECT_TRUE(started.contains("ok")) << started.dump();
    // An ASSERT cannot be used in a function that returns a value, so a refused start is recorded
    // as a failure and gives an empty address, from which state_of then reads an empty state.
    return started.contains("ok") ? started["ok"]["url"].get<std::string>() : "";
  }
  // Takes the hex digits after the state key: "...?provider=github&state=4f0a&challenge=x" gives
  // "4f0a". The leading [?&] keeps a longer key that merely ends in "state" from matching.
  static std::string state_of(const std::string& url) {
    std::smatch m;
    return std::regex_search(url, m, std::regex("[?&]state=([0-9a-f]+)")) ? m[1].str() : "";
  }

  struct Page {
    std::string status;
    std::string title;
    std::string line;
  };
  static Page page_of(const std::string& reply) {
    Page page;
    page.status = reply.substr(0, reply.find("\r\n"));
    std::smatch m;
    if (std::regex_search(reply, m, std::regex("<title>(.*)</title>"))) page.title = m[1];
    if (std::regex_search(reply, m, std::regex("<h1[^>]*>(.*)</h1>"))) page.line = m[1];
    return page;
  }
  Page callback(const std::string& query) { return returned_to("/auth/callback?" + query); }
  Page returned_to(const std::string& target) {
    // The -i puts the status line and headers before the body, as page_of needs. Without -L a
    // redirect would be reported and not followed.
    return page_of(
        curl({"-si", "http://127.0.0.1:" + std::to_string(port_) + target}, scratch_.path()).out);
  }
  // Asking is not passive: signed in, it makes the server refresh the user from the site once a
  // minute has gone by, and signed out it makes it ask for the sign-in methods. Tests that count
  // those requests must count these calls in.
  Json account_state() { return call("account_state")["ok"]; }
  // The refreshes of the stored user (the reachability checks carry no
  // credential).
  std::vector<Json> refreshes() {
    std::vector<Json> out;
    for (Json& r : site_.requests("GET /api/app/me"))
      if (!r["authorization"].is_null()) out.push_back(std::move(r));
    return out;
  }
  // The count is the total since the test began, so the second refresh is awaited with 2. More
  // than that also passes; a test that needs an exact number checks it afterwards.
  bool wait_refreshes(std::size_t count) {
    return eventually([&] { return refreshes().size() >= count; }, 30s);
  }
};

TEST_F(SignIn, TheBrowserGoesThroughTheSiteAndBackSignedIn) {
  start_server();
  std::string url = start_sign_in("google");
  const std::string prefix = site_.url() + "/api/app/authorize?";
  ASSERT_TRUE(url.starts_with(prefix)) << url;
  std::vector<std::pair<std::string, std::string>> pairs;
  std::stringstream query(url.substr(prefix.size()));
  // Splits at "&" and then at the first "=": "provider=google" becomes {"provider", "google"}.
  // Nothing is decoded, which is why the redirect below is compared in its percent-encoded form.
  for (std::string pair; std::getline(query, pair, '&');) {
    auto eq = pair.find('=');
    pairs.emplace_back(pair.substr(0, eq), pair.substr(eq + 1));
  }
  // Fatal on a mismatch, as the fixed positions below would otherwise read past the end. The order
  // of the keys matters too, since the state and the challenge are picked by index.
  ASSERT_EQ(pairs.size(), 5u) << url;
  std::vector<std::string> keys;
  for (auto& [k, v] : pairs) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"provider", "state", "challenge", "redirect", "name"}));
  EXPECT_EQ(pairs[0].second, "google");
  EXPECT_EQ(pairs[3].second,
            "http%3A%2F%2F127.0.0.1%3A" + std::to_string(port_) + "%2Fauth%2Fcallback");
  const std::string state = pairs[1].second;
  const std::string challenge = pairs[2].second;
  // A SHA-256 digest has 32 bytes, which base64 writes as 44 characters with one "=" of padding;
  // without the padding 43 remain.
  EXPECT_EQ(challenge.size(), 43u);
  EXPECT_TRUE(std::regex_match(challenge, std::regex("[A-Za-z0-9_-]{43}"))) << challenge;
  EXPECT_EQ(account_state()["signingIn"], "google");

  // A file cut off inside a string, put there only once the server runs and a sign-in is waiting,
  // so that it is the sign-in's own save that meets it.
  std::string garbage = "{\"token\": \"cut";
  write_file(home_ / "account.json", garbage);
  // Here curl is the browser: -L follows the site's redirect back to the server, --cacert accepts
  // the fake's certificate, and -w adds the last status code as a line of its own after the body.
  auto through =
      curl({"-sL", "--cacert", site_.certificate().string(), "-w", "\n%{http_code}", url},
           scratch_.path());
  EXPECT_TRUE(through.out.ends_with("\n200")) << through.out;
  // This output has no headers, so "x" takes the place of the status line that page_of cuts off.
  EXPECT_EQ(page_of("x\r\n" + through.out).title, "You're signed in");

  auto exchanges = site_.requests("POST /api/app/token");
  ASSERT_EQ(exchanges.size(), 1u);
  Json sent = Json::parse(exchanges[0]["body"].get<std::string>());
  // Position 1 is right behind the opening brace. The order has to be checked on the raw text,
  // because the parsed object sorts its keys.
  EXPECT_EQ(exchanges[0]["body"].get<std::string>().find("\"code\""), 1u);  // code, held, verifier
  EXPECT_EQ(sent["code"], "fake-code");
  // No link was stored before this sign-in, so there is none to offer.
  EXPECT_EQ(sent["held"], nullptr);
  const std::string verifier = sent["verifier"];
  secrets_.push_back(verifier);
  // Both values have the shape of two version 4 UUIDs without dashes, joined: 32 digits each, with
  // the version digit at index 12 of the first and at 32 + 12 = 44 of the second.
  for (const std::string& made : {state, verifier}) {
    ASSERT_EQ(made.size(), 64u);
    EXPECT_TRUE(std::regex_match(made, std::regex("[0-9a-f]{64}"))) << made;
    EXPECT_EQ(made[12], '4');
    EXPECT_EQ(made[44], '4');
  }
  EXPECT_NE(state, verifier);
  // Works the challenge out again with other code. What is hashed is the verifier's 64 characters
  // as text, not the 32 bytes they spell in hex. The verifier goes into the shell command
  // unquoted, which holds as long as it is only hex digits; print adds the newline expected below.
  auto digest = nolm::testing::run_text(
      "/usr/bin/python3 -c 'import base64,hashlib,sys; print(base64.urlsafe_b64encode("
      "hashlib.sha256(sys.argv[1].encode()).digest()).rstrip(b\"=\").decode())' " +
      verifier);
  EXPECT_EQ(digest, challenge + "\n");

  // Both files, private; the unreadable account is replaced, no copy kept.
  Json account = Json::parse(slurp(home_ / "account.json"));
  // Equality of the whole object also rules out extra keys. The indentation, the order of the keys
  // and the missing final newline are lost in parsing, so they are checked on the text.
  EXPECT_EQ(account, Json({{"token", "account-1"}, {"site", site_.url()}, {"user", user("u1")}}));
  EXPECT_TRUE(
      slurp(home_ / "account.json").starts_with("{\n  \"token\": \"account-1\",\n  \"site\""));
  EXPECT_FALSE(slurp(home_ / "account.json").ends_with("\n"));
  EXPECT_EQ(Json::parse(slurp(home_ / "org-link.json"))["serverId"], "srv1");
  for (const char* name : {"account.json", "org-link.json"})
    EXPECT_EQ(mode_of(home_ / name), 0600u) << name;
  EXPECT_NE(slurp(home_ / "account.json"), garbage);
  EXPECT_FALSE(fs::exists(home_ / "account.json.unreadable"));
  EXPECT_EQ(server_->stderr_text().find("[account] kept an unreadable account.json as "),
            std::string::npos)
      << server_->stderr_text();

  Json shown = account_state();
  EXPECT_EQ(shown, Json({{"user", user("u1")},
                         {"signingIn", nullptr},
                         {"finishing", false},
                         {"error", nullptr},
                         {"emailOff", false}}));
  // The sign-in has ended: the same return again is turned away.
  EXPECT_EQ(callback("code=fake-code&state=" + state).status, "HTTP/1.1 400 Bad Request");
  // Still one exchange: the repeated return was refused without asking the site.
  EXPECT_EQ(site_.requests("POST /api/app/token").size(), 1u);
  // The server names itself; the browser went to the authorisation address.
  for (const Json& r : site_.requests()) {
    if (r["path"] != "/api/app/authorize") {
      EXPECT_EQ(r["userAgent"], "Nolm/0.38.1") << r.dump();
    }
  }
}

// All rows run against one server, so a row must end its own sign-in and leave nothing that
// disturbs the next. In a row, three bad returns come first and then the real one with the same
// state.
TEST_F(SignIn, EachOutcomeHasItsPage) {
  start_server();
  const std::string base = site_.url();
  Json no_server = exchange_answer("account-1");
  no_server.erase("server");
  // The server's id and name beside the token, outside "server".
  Json flat = no_server;
  flat["id"] = "srv2";
  flat["name"] = "desk";
  struct Case {
    const char* what;
    Json site;
    // Added as it stands behind the right state. In the cancelled row an "error" key decides,
    // though it is empty and a code comes with it.
    std::string query;  // after the state
    std::string status;
    std::string title;
    // The page's HTML source, while error below is the plain text: in the markup row the page has
    // "a&lt;b &amp;" where the status has "a<b &".
    std::string line;
    std::string error;  // the status's
    // Whether the code was taken to the site. The rows with false still plan a good answer, so a
    // server that asked the site all the same would sign in and fail the row.
    bool exchanged = true;
  } cases[] = {
      {"cancelled with a code", answer(200, exchange_answer("account-1")), "&error=&code=c",
       "HTTP/1.1 200 OK", "Sign-in was cancelled", "Go back to Nolm to try again.", "cancelled",
       false},
      {"no code", answer(200, exchange_answer("account-1")), "", "HTTP/1.1 502 Bad Gateway",
       "Couldn't finish signing in", "The site sent no code.", "The site sent no code.", false},
      {"denied", answer(403, {{"error", "denied"}}), "&code=c", "HTTP/1.1 502 Bad Gateway",
       "Couldn't finish signing in", base + " refused the sign-in: denied",
       base + " refused the sign-in: denied"},
      {"a reason with markup", answer(401, {{"error", "a<b & \"c\""}}), "&code=c",
       "HTTP/1.1 502 Bad Gateway", "Couldn't finish signing in",
       base + " refused the sign-in: a&lt;b &amp; \"c\"",
       base + " refused the sign-in: a<b & \"c\""},
      {"no reason", answer(401, Json::object()), "&code=c", "HTTP/1.1 502 Bad Gateway",
       "Couldn't finish signing in", base + " refused the sign-in: no reason given",
       base + " refused the sign-in: no reason given"},
      {"403 not JSON", answer(403, "<html>"), "&code=c", "HTTP/1.1 502 Bad Gateway",
       "Couldn't finish signing in", base + " answered oddly: expected value at line 1 column 1",
       base + " answered oddly: expected value at line 1 column 1"},
      {"no server", answer(200, no_server), "&code=c", "HTTP/1.1 502 Bad Gateway",
       "Couldn't finish signing in", base + " sent a link this server can't read.",
       base + " sent a link this server can't read."},
      {"the server beside the token", answer(200, flat), "&code=c", "HTTP/1.1 502 Bad Gateway",
       "Couldn't finish signing in", base + " sent a link this server can't read.",
       base + " sent a link this server can't read."},
      {"no account", answer(200, {{"token", "t"}}), "&code=c", "HTTP/1.1 502 Bad Gateway",
       "Couldn't finish signing in", base + " sent a sign-in this server can't read.",
       base + " sent a sign-in this server can't read."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    site_.plan("POST /api/app/token", Json::array({c.site}));
    // The fake's record runs on across the rows, so the exchange is checked as a difference: one
    // more request, or none.
    const std::size_t before = site_.requests("POST /api/app/token").size();
    std::string state = state_of(start_sign_in());
    // A wrong or missing state, or an empty query, is turned away and
    // leaves the sign-in waiting.
    for (const std::string& wrong :
         {"/auth/callback?code=c&state=" + state + "0", std::string("/auth/callback?code=c"),
          std::string("/auth/callback?")}) {
      // The first of the three is the right state with one digit too many, so a comparison by
      // prefix alone would wrongly accept it.
      SCOPED_TRACE(wrong);
      auto page = returned_to(wrong);
      EXPECT_EQ(page.status, "HTTP/1.1 400 Bad Request");
      EXPECT_EQ(page.title, "This sign-in has ended");
      EXPECT_EQ(page.line, "Go back to Nolm and start again.");
    }
    EXPECT_EQ(account_state()["signingIn"], "github");
    auto page = callback("state=" + state + c.query);
    EXPECT_EQ(page.status, c.status);
    EXPECT_EQ(page.title, c.title);
    EXPECT_EQ(page.line, c.line);
    Json state_now = account_state();
    EXPECT_EQ(state_now["error"], c.error);
    EXPECT_EQ(state_now["signingIn"], nullptr);
    EXPECT_EQ(site_.requests("POST /api/app/token").size(), before + (c.exchanged ? 1 : 0));
  }
  // No failure stored anything.
  EXPECT_FALSE(fs::exists(home_ / "account.json"));
  EXPECT_FALSE(fs::exists(home_ / "org-link.json"));
}

// Three sign-ins in a row bring account-1, account-1 and account-2. Only the last changes the
// stored token, so the site must see exactly one withdrawal, made with the token that was
// replaced.
TEST_F(SignIn, AnotherTokenOfTheAccountWithdrawsTheOldOne) {
  start_server();
  // A link made against another site is not offered to this one.
  secrets_.push_back("elsewhere-secret");
  write_file(home_ / "org-link.json",
             Json({{"token", "elsewhere-secret"},
                   {"serverId", "s0"},
                   {"serverName", "box"},
                   {"org", {{"id", "o0"}, {"name", "Old"}, {"slug", "old"}}},
                   {"site", "https://elsewhere.test"}})
                 .dump(2));
  ASSERT_EQ(callback("code=a&state=" + state_of(start_sign_in())).status, "HTTP/1.1 200 OK");
  EXPECT_EQ(
      Json::parse(site_.requests("POST /api/app/token")[0]["body"].get<std::string>())["held"],
      nullptr);
  // The same token again: nothing withdrawn.
  ASSERT_EQ(callback("code=b&state=" + state_of(start_sign_in())).status, "HTTP/1.1 200 OK");
  EXPECT_TRUE(site_.requests("DELETE /api/app/me").empty());
  // The link stored from this site goes along as "held".
  auto exchanges = site_.requests("POST /api/app/token");
  EXPECT_EQ(Json::parse(exchanges.back()["body"].get<std::string>())["held"], "link-secret");
  // Only the account's token changes; the link's token in this answer is the same as before.
  site_.plan("POST /api/app/token", Json::array({answer(200, exchange_answer("account-2"))}));
  ASSERT_EQ(callback("code=c&state=" + state_of(start_sign_in("email"))).status, "HTTP/1.1 200 OK");
  // Read without waiting: the withdrawal must have reached the site by the time the result page is
  // answered.
  auto withdrawn = site_.requests("DELETE /api/app/me");
  ASSERT_EQ(withdrawn.size(), 1u);
  EXPECT_EQ(withdrawn[0]["authorization"], "Bearer account-1");
  EXPECT_EQ(Json::parse(slurp(home_ / "account.json"))["token"], "account-2");
}

// Killed after the new link is saved and before the account is, the server
// stores the account at its next start and withdraws the old one once.
TEST_F(SignIn, ASignInCutBetweenTheLinkAndTheAccountIsFinishedAtTheNextStart) {
  secrets_.push_back("link-secret-2");
  start_server();
  ASSERT_EQ(callback("code=a&state=" + state_of(start_sign_in())).status, "HTTP/1.1 200 OK");
  Json second = exchange_answer("account-2");
  // A different link token, so that the files show which of the two sign-ins each was written by.
  second["token"] = "link-secret-2";
  site_.plan("POST /api/app/token", Json::array({answer(200, second)}));
  server_->stop();
  // This program kills itself on reaching the named point. The first sign-in was made with the
  // ordinary server, so an older account is already there to be replaced.
  start_server(1000, nolm::testing::built_program(NOLM_CRASH_SERVE), {"at", "org link adopted"});
  (void)callback("code=b&state=" + state_of(start_sign_in()));
  // The status of a SIGKILL is 128 + 9 = 137. The callback's reply is ignored above because the
  // server dies before the sign-in is through.
  ASSERT_EQ(server_->wait(std::chrono::seconds(60)), 128 + SIGKILL) << server_->stderr_text();
  // The cut as the files show it: the new link beside the old account. Nothing may be withdrawn
  // yet, since account-1 is still the stored token.
  EXPECT_EQ(Json::parse(slurp(home_ / "org-link.json"))["token"], "link-secret-2");
  EXPECT_EQ(Json::parse(slurp(home_ / "account.json"))["token"], "account-1");
  EXPECT_TRUE(site_.requests("DELETE /api/app/me").empty());

  // The next server needs this lock, and flock keeps it until the last descriptor of that open
  // file is closed, which can be later than the exit seen above. A missing file counts as free.
  // The probe does not block, and closing its descriptor gives up a lock it has just won.
  ASSERT_TRUE(eventually([&] {
    int fd = ::open((home_ / "serve.lock").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
  }));
  start_server();
  // Read straight after the start, so the account must be finished before the server counts as
  // started. The withdrawal may come later and is waited for.
  EXPECT_EQ(Json::parse(slurp(home_ / "account.json"))["token"], "account-2");
  EXPECT_EQ(Json::parse(slurp(home_ / "org-link.json"))["token"], "link-secret-2");
  EXPECT_EQ(mode_of(home_ / "account.json"), 0600u);
  ASSERT_TRUE(eventually([&] { return !site_.requests("DELETE /api/app/me").empty(); }));
  auto withdrawn = site_.requests("DELETE /api/app/me");
  ASSERT_EQ(withdrawn.size(), 1u);
  EXPECT_EQ(withdrawn[0]["authorization"], "Bearer account-1");
  EXPECT_TRUE(fs::is_empty(home_ / "unfinished"));

  // The next start has nothing left to withdraw.
  server_->stop();
  start_server();
  EXPECT_EQ(account_state()["user"]["id"], "u1");
  EXPECT_EQ(site_.requests("DELETE /api/app/me").size(), 1u);
}

TEST_F(SignIn, ACancelOrAStartWhileFinishingChangesNothing) {
  start_server();
  Json slow = answer(200, exchange_answer("account-1"));
  // Keeps the server in the middle of the exchange for two seconds; the three calls below have to
  // be answered within that time.
  slow["delay_ms"] = 2000;
  site_.plan("POST /api/app/token", Json::array({slow}));
  std::string state = state_of(start_sign_in());
  // Runs on its own thread because curl waits for the page. If an ASSERT leaves the test early,
  // the future's destructor still waits for the thread, and state, declared before it, is alive
  // until then.
  auto finished = std::async(std::launch::async, [&] { return callback("code=c&state=" + state); });
  // Once the site has the request the sign-in is past waiting and is finishing; calls made sooner
  // would meet an ordinary pending sign-in.
  ASSERT_TRUE(site_.wait_requests("POST /api/app/token", 1));
  std::vector<std::string> events;
  auto answers = calls({{"account_sign_in_cancel", nullptr},
                        {"account_sign_in_start", {{"method", "email"}}},
                        {"account_state", nullptr}},
                       &events);
  // The answers are numbered from 1 in the order of the calls. The cancel is accepted but has no
  // effect, while the start is refused with an error.
  EXPECT_TRUE(answers[1].contains("ok"));
  EXPECT_EQ(answers[2]["err"], "A sign-in is finishing.");
  EXPECT_EQ(answers[3]["ok"]["finishing"], true);
  EXPECT_EQ(answers[3]["ok"]["signingIn"], "github");
  EXPECT_TRUE(events.empty()) << frames_;
  // The sign-in that was under way still completes, in spite of the cancel.
  EXPECT_EQ(finished.get().status, "HTTP/1.1 200 OK");
  EXPECT_TRUE(fs::exists(home_ / "account.json"));
}

TEST_F(SignIn, TheRefreshFollowsTheSiteAndSignOutWorksOffline) {
  // A minute is 6 s: the ten calls below must all fall within one minute
  // on a loaded machine, or a second refresh is due before they end.
  start_server(100);
  // Just over the 6 s minute, so a refresh is due after each such sleep.
  constexpr auto kPastAMinute = 6500ms;
  const fs::path file = home_ / "account.json";
  ASSERT_EQ(callback("code=a&state=" + state_of(start_sign_in())).status, "HTTP/1.1 200 OK");
  // Right after the sign-in the status does not refresh.
  account_state();
  std::this_thread::sleep_for(kPastAMinute);
  // The same user as stored: the refresh then has nothing to write or announce.
  site_.plan("GET /api/app/me", Json::array({answer(200, {{"user", user("u1")}})}));
  const auto written = fs::last_write_time(file);
  std::vector<std::string> events;
  auto ten =
      calls(std::vector<std::pair<std::string, Json>>(10, {"account_state", nullptr}), &events);
  ASSERT_TRUE(wait_refreshes(1));
  EXPECT_EQ(refreshes().size(), 1u);
  EXPECT_EQ(refreshes()[0]["authorization"], "Bearer account-1");
  // Leaves time for a write that must not happen; the file's time is compared only after it.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(fs::last_write_time(file), written);
  EXPECT_TRUE(events.empty());

  // A renamed user is written; a 401 signs out.
  std::this_thread::sleep_for(kPastAMinute);
  site_.plan("GET /api/app/me", Json::array({answer(200, {{"user", user("u1", "Bea")}})}));
  account_state();
  ASSERT_TRUE(wait_refreshes(2));
  // The site sees the request before the server has written the answer, hence the polling. Its
  // result is not used, as the check after it shows the name on a failure.
  eventually([&] { return Json::parse(slurp(file))["user"]["name"] == "Bea"; }, 4s);
  EXPECT_EQ(Json::parse(slurp(file))["user"]["name"], "Bea");
  std::this_thread::sleep_for(kPastAMinute);
  site_.plan("GET /api/app/me", Json::array({answer(401, Json::object())}));
  // The watch holds its live state before the status is asked, and lasts a
  // few seconds past it for a loaded machine.
  const fs::path watching = scratch_ / "watching";
  auto watcher = std::async(std::launch::async, [&] { return watch_events(5, watching); });
  eventually([&] { return fs::exists(watching); }, 30s);
  ASSERT_TRUE(fs::exists(watching)) << frames_;
  account_state();
  // Returns when the watch has run its full time, which also gives the server time to act on the
  // 401 before the file is looked for.
  auto seen = watcher.get();
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(seen, std::vector<std::string>{"account_changed"});

  // Signed out: sign-out sends nothing and announces nothing.
  const std::size_t deletes = site_.requests("DELETE /api/app/me").size();
  events.clear();
  Json out = call("account_sign_out", nullptr, &events);
  EXPECT_TRUE(out.contains("ok") && out["ok"].is_null()) << out.dump();
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(site_.requests("DELETE /api/app/me").size(), deletes);

  // With the site down the file still goes.
  ASSERT_EQ(callback("code=b&state=" + state_of(start_sign_in())).status, "HTTP/1.1 200 OK");
  site_.stop();
  out = call("account_sign_out", nullptr, &events);
  EXPECT_TRUE(out.contains("ok")) << out.dump();
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(events, std::vector<std::string>{"account_changed"});
  site_.start();
}

TEST_F(SignIn, SignedOutTheMethodsAreAskedOnceAMinute) {
  start_server();
  // The site says which methods work and the status says the reverse: "email" false becomes
  // emailOff true.
  site_.plan("GET /api/app/sign-in-methods", Json::array({answer(200, {{"email", false}})}));
  auto ten = calls(std::vector<std::pair<std::string, Json>>(10, {"account_state", nullptr}));
  for (auto& [id, a] : ten) EXPECT_EQ(a["ok"]["user"], nullptr);
  // Kept outside the polling so that the last answer can still be checked after it. The first
  // answers need not know the methods yet.
  Json state;
  // Each look runs a link plan.
  eventually([&] { return (state = account_state())["emailOff"] == true; }, 20s, 20ms);
  EXPECT_EQ(state["emailOff"], true);
  // The ten calls and all the polling after them led to a single request. With nobody signed in
  // there is no user to refresh either.
  EXPECT_EQ(site_.requests("GET /api/app/sign-in-methods").size(), 1u);
  EXPECT_TRUE(site_.requests("GET /api/app/me").empty());
}

TEST(SignInPage, IsWholeAndEscaped) {
  // The last argument marks a failure, which colours the icon red. Quotation marks stay as they
  // are in the text; "<" and "&" are escaped.
  std::string page = sign_in_page("Say \"hi\"", "a<b & c", true);
  EXPECT_NE(page.find("<title>Say \"hi\"</title>"), std::string::npos);
  EXPECT_NE(page.find(">a&lt;b &amp; c</h1>"), std::string::npos);
  // The page is a single line, and page_of depends on that: the dot in its patterns does not match
  // a newline.
  EXPECT_EQ(page.find('\n'), std::string::npos);
  EXPECT_FALSE(page.ends_with("</body>"));
  EXPECT_TRUE(page.starts_with("<!doctype html><meta charset=utf-8>"));
  EXPECT_NE(page.find("color:#FF6467\"><svg"), std::string::npos);
  std::string calm = sign_in_page("t", "m", false);
  EXPECT_NE(calm.find("color:#ffffff80\"><svg"), std::string::npos);
  EXPECT_EQ(calm.find("#FF6467"), std::string::npos);
  // The same arguments must give the same page.
  EXPECT_EQ(sign_in_page("t", "m", false), calm);

  // 51 tiles, each its colour rect and then its stripe rect.
  std::string tiles = tile_rects();
  std::regex rect("<rect x='(\\d+)' y='(\\d+)' width='60' height='60' fill='([^']+)'/>");
  // The matches point into tiles, so that string must stay alive and unchanged while they are
  // used.
  std::vector<std::smatch> rects;
  for (auto it = std::sregex_iterator(tiles.begin(), tiles.end(), rect);
       it != std::sregex_iterator(); ++it)
    rects.push_back(*it);
  // 51 tiles of two rects make 102. Fatal on a mismatch, because the loop and the checks below
  // index up to the last one.
  ASSERT_EQ(rects.size(), 102u);
  std::size_t covered = 0;
  for (std::size_t i = 0; i < rects.size(); i += 2) {
    EXPECT_NE(rects[i][3], "url(#s)") << i;
    EXPECT_EQ(rects[i + 1][3], "url(#s)") << i;
    EXPECT_EQ(rects[i][1], rects[i + 1][1]);
    EXPECT_EQ(rects[i][2], rects[i + 1][2]);
    // Adds up the matched lengths; if the sum equals the whole string, no text lies outside the
    // rects.
    covered += rects[i].length() + rects[i + 1].length();
  }
  EXPECT_EQ(covered, tiles.size());  // nothing between them
  EXPECT_EQ(rects[0].str(), "<rect x='0' y='180' width='60' height='60' fill='#121212'/>");
  // Index 100 is the colour rect of the last tile, and 101 is its stripe.
  EXPECT_EQ(rects[100][3], "#1F1F1F");
  EXPECT_NE(page.find(tiles), std::string::npos);
}

TEST(SignInPage, TheReplyNamesItsStatusAndLength) {
  // The length counts bytes, not characters: "<p>" is 3 and "é" is 2 in UTF-8, which makes the 5
  // expected below.
  std::string reply = sign_in_reply({502, "<p>é"});
  EXPECT_EQ(reply,
            "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: "
            "5\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n<p>é");
}

}  // namespace
}  // namespace nolm::server
