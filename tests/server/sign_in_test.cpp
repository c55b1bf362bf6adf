// The sign-in callback of the real nolm-serve, against a fake account site on
// loopback: each outcome's page and status, what is stored, and the earlier
// account's token revoked.
#include <spawn.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <future>
#include <regex>
#include <set>
#include <sstream>

#include "server/sign_in_page.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "support/ws_plan.h"

// POSIX leaves this declaration to the program. It is handed to posix_spawn so that the fake site
// inherits the test's environment.
extern char** environ;

namespace nolm::server {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using nolm::testing::curl;
using nolm::testing::environment_with;
using nolm::testing::Program;
using nolm::testing::slurp;
using nolm::testing::start_program;
using nolm::testing::TempDir;
using nolm::testing::write_file;

// The user part of the account site's answer; the id is the only field that varies.
Json user(const std::string& id) {
  return {{"id", id},
          {"name", "Ann"},
          {"email", "ann@example.com"},
          {"username", "ann"},
          {"githubLogin", nullptr},
          {"image", nullptr},
          {"providers", {"github"}}};
}

// A complete answer to a code exchange. Only the account token varies, so after two sign-ins the
// stored token tells which account won, while the link credential is the same for both.
Json exchange_answer(const std::string& account_token) {
  return {{"account", {{"token", account_token}, {"user", user("u1")}}},
          {"token", "link-credential"},
          {"id", "srv1"},
          {"name", "box"},
          {"org", {{"id", "o1"}, {"name", "Org"}, {"slug", "org"}}}};
}

// Runs a fake account site and a real server pointed at it. A test plans the site's answer, starts
// a sign-in over the WebSocket, plays the browser with callback(), then looks at the page, the
// files in the server's home and the requests the site logged.
class SignIn : public ::testing::Test {
 protected:
  // The order matters: the site has an answer planned before it runs, its port must be known to
  // build the URL, and the server takes that URL from its environment at start.
  void SetUp() override {
    fs::create_directories(site_dir_);
    plan_site(200, exchange_answer("account-1"));
    std::vector<std::string> args{"/usr/bin/python3",
                                  NOLM_SOURCE_DIR "/tests/peers/fake_account_site.py",
                                  site_dir_.string()};
    // posix_spawn wants mutable pointers ended by a null one. They point into the strings of args,
    // so args must stay unchanged until the spawn.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    site_.emplace(pid, scratch_ / "site.err");
    // The site picks its port and reports it in a file; wait up to 400 times 10 ms, about 4 s, for
    // it to appear.
    for (int i = 0; i < 400 && !fs::exists(site_dir_ / "port"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(fs::exists(site_dir_ / "port"));
    site_url_ = "http://127.0.0.1:" + slurp(site_dir_ / "port");

    // The URL is given with a trailing slash on purpose: the tests expect the stored site and the
    // page texts to carry it without one.
    server_.emplace(start_program(
        "nolm-serve", {},
        environment_with({{"NOLM_HOME", home_.string()}, {"NOLM_ACCOUNT_URL", site_url_ + "/"}}),
        scratch_ / "server.err"));
    ASSERT_TRUE(server_->wait_for_output("listening on")) << server_->stderr_text();
    port_ = *nolm::testing::announced_port(server_->stderr_text());
    token_ = slurp(home_ / "serve-token");
  }

  // Sets the status and body of the site's next exchange answers. Tests call it again between
  // sign-ins while the site keeps running.
  void plan_site(int status, const Json& body) {
    write_file(site_dir_ / "token.json", Json({{"status", status}, {"body", body}}).dump());
  }

  // A new pending sign-in through the WebSocket link; its state.
  std::string start_sign_in(const std::string& method = "github") {
    // The hello with the token comes first, and its two answering frames are read before the
    // command is sent, so that what follows is the command's output.
    Json plan = Json::array({Json::array({"send", Json({{"v", 1}, {"token", token_}}).dump()}),
                             Json::array({"recv", 2}),
                             Json::array({"send", Json({{"id", 1},
                                                        {"cmd", "account_sign_in_start"},
                                                        {"args", {{"method", method}}}})
                                                      .dump()}),
                             Json::array({"recv_for", 1})});
    fs::path plan_file = scratch_ / "plan.json";
    // The temporary stream closes at the end of this statement, so the plan is on disk before the
    // client is started.
    std::ofstream(plan_file) << plan.dump();
    std::string command = "/usr/bin/python3 " NOLM_SOURCE_DIR "/tests/server/tools/ws_client.py " +
                          std::to_string(port_) + " " + plan_file.string();
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string out;
    char buffer[1 << 16];
    while (pipe && std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    if (pipe) ::pclose(pipe);
    std::smatch state;
    // The client prints frames as JSON strings, so the quotes inside them appear with a backslash.
    // The pattern stays within the url value and captures the hex digits after "state="; from
    // "?method=github&state=0af3" it takes "0af3".
    std::regex pattern(R"re(\\"url\\":\\"[^"\\]*[?&]state=([0-9a-f]+))re");
    if (!std::regex_search(out, state, pattern)) {
      ADD_FAILURE() << out;
      // An empty state marks the failure, since a fatal assertion can't be used in a function that
      // returns a value.
      return "";
    }
    EXPECT_NE(out.find(site_url_ + "/app/sign-in?method=" + method), std::string::npos) << out;
    return state[1];
  }

  // What a browser would get: the full status line, and the title and heading as raw HTML, so
  // expected texts must be written with their entities, such as "&#39;".
  struct Page {
    std::string status;
    std::string title;
    std::string line;
  };
  // Plays the browser's return from the account site. With -i curl puts the headers before the
  // body, so the reply's first line is the status line. A title or heading that isn't found stays
  // empty.
  Page callback(const std::string& query) {
    auto reply =
        curl({"-i", "http://127.0.0.1:" + std::to_string(port_) + "/auth/callback?" + query},
             scratch_.path())
            .out;
    Page page;
    page.status = reply.substr(0, reply.find("\r\n"));
    std::smatch m;
    if (std::regex_search(reply, m, std::regex("<title>(.*)</title>"))) page.title = m[1];
    if (std::regex_search(reply, m, std::regex("<h1[^>]*>(.*)</h1>"))) page.line = m[1];
    return page;
  }

  // Every request the site has logged since it started, oldest first. The list grows over a test,
  // so expected counts are running totals.
  std::vector<Json> site_requests() {
    std::vector<Json> out;
    std::istringstream in(slurp(site_dir_ / "requests.jsonl"));
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
    return out;
  }

  // Declared first because the paths below are built from it, and so destroyed last, after the
  // server and the site that use the directory.
  TempDir scratch_;
  fs::path home_ = scratch_ / "home";
  fs::path site_dir_ = scratch_ / "site";
  std::optional<Program> site_;
  std::optional<Program> server_;
  std::string site_url_;
  std::uint16_t port_ = 0;
  std::string token_;
};

// Permission bits only, without the file type. A file that can't be read by stat gives 0, which
// fails a comparison with 0600.
mode_t mode_of(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

TEST_F(SignIn, StoresTheAccountAndLinkThenASecondAccountRevokesTheFirst) {
  std::string state = start_sign_in();
  ASSERT_FALSE(state.empty());
  // A client that watches the events while the callback is answered.
  // Its first two frames (the hello's answer and the live state) say it is
  // subscribed; the callback is answered only then.
  std::promise<void> subscribed;
  auto watcher = std::async(std::launch::async, [&] {
    Json plan = Json::array({Json::array({"send", Json({{"v", 1}, {"token", token_}}).dump()}),
                             Json::array({"recv", 2}), Json::array({"recv_for", 3})});
    int frames = 0;
    return nolm::testing::run_ws_plan(port_, plan, scratch_ / "watch.json", [&](const Json&) {
      // Exactly the second frame fulfils the promise; setting it again on a later frame would
      // throw.
      if (++frames == 2) subscribed.set_value();
    });
  });
  ASSERT_EQ(subscribed.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto page = callback("code=one&state=" + state);
  EXPECT_EQ(page.status, "HTTP/1.1 200 OK");
  std::set<std::string> seen;
  // Waits for the watcher's plan to end, so the frames hold what arrived during and after the
  // callback. The names go into a set because their order isn't part of the test.
  auto watched = watcher.get();
  for (const auto& frame : nolm::testing::text_frames(watched)) {
    if (frame.contains("event")) seen.insert(frame["event"].get<std::string>());
  }
  EXPECT_TRUE(seen.contains("account_changed")) << Json(watched).dump();
  EXPECT_TRUE(seen.contains("org_link_changed")) << Json(watched).dump();
  // No token rides along in an event.
  EXPECT_EQ(Json(watched).dump().find("account-1"), std::string::npos);
  EXPECT_EQ(Json(watched).dump().find("link-credential"), std::string::npos);
  EXPECT_EQ(page.title, "You&#39;re signed in");
  EXPECT_EQ(page.line, "You can close this tab and go back to Nolm.");
  auto account = Json::parse(slurp(home_ / "account.json"));
  EXPECT_EQ(account["token"], "account-1");
  EXPECT_EQ(account["site"], site_url_);
  EXPECT_EQ(account["user"]["id"], "u1");
  auto link = Json::parse(slurp(home_ / "org-link.json"));
  EXPECT_EQ(link["token"], "link-credential");
  EXPECT_EQ(link["org"]["slug"], "org");
  EXPECT_EQ(link["serverId"], "srv1");
  EXPECT_EQ(link["serverName"], "box");
  EXPECT_EQ(mode_of(home_ / "account.json"), 0600u);
  EXPECT_EQ(mode_of(home_ / "org-link.json"), 0600u);
  auto first = site_requests();
  // One exchange and nothing else: with no earlier account there is no token to revoke, and "held"
  // is null because no link was stored yet.
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]["path"], "/api/app/token");
  auto sent = Json::parse(first[0]["body"].get<std::string>());
  EXPECT_EQ(sent["code"], "one");
  EXPECT_EQ(sent["held"], nullptr);
  EXPECT_EQ(sent["verifier"].get<std::string>().size(), 64u);
  // The secrets never reach the log.
  EXPECT_EQ(server_->stderr_text().find("account-1"), std::string::npos);

  // A reload finds the sign-in ended and changes nothing.
  auto reload = callback("code=one&state=" + state);
  EXPECT_EQ(reload.status, "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(reload.title, "This sign-in has ended");
  // Still one request, so the ended state was turned down without asking the site.
  EXPECT_EQ(site_requests().size(), 1u);

  plan_site(200, exchange_answer("account-2"));
  std::string second = start_sign_in("email");
  EXPECT_EQ(callback("code=two&state=" + second).status, "HTTP/1.1 200 OK");
  auto requests = site_requests();
  // The running total is the first exchange, the second exchange and then the revocation. It is
  // read right after the page came back, so the revocation must have reached the site by then.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(Json::parse(requests[1]["body"].get<std::string>())["held"], "link-credential");
  EXPECT_EQ(requests[2]["method"], "DELETE");
  EXPECT_EQ(requests[2]["path"], "/api/app/me");
  // The revocation is authorised with the old token, the one being given up, not with the new one.
  EXPECT_EQ(requests[2]["authorization"], "Bearer account-1");
  EXPECT_EQ(Json::parse(slurp(home_ / "account.json"))["token"], "account-2");
}

TEST_F(SignIn, EachOutcomeHasItsPage) {
  // One row per outcome. The table is built inside the test because several expected lines contain
  // the site's URL, which is known only after SetUp.
  struct Case {
    const char* what;
    int site_status;
    // The cancelled and no-code rows carry a good answer, so an exchange made by mistake would
    // store an account and fail the last check.
    Json site_body;
    std::string query;  // after the state
    std::string status;
    std::string title;
    std::string line;
  } cases[] = {
      {"cancelled", 200, exchange_answer("a"), "&error=access_denied", "HTTP/1.1 200 OK",
       "Sign-in was cancelled", "Go back to Nolm to try again."},
      {"no code", 200, exchange_answer("a"), "", "HTTP/1.1 502 Bad Gateway",
       "Couldn&#39;t finish signing in", "The site sent no code."},
      {"401 without a reason", 401, Json::object(), "&code=c", "HTTP/1.1 502 Bad Gateway",
       "Couldn&#39;t finish signing in", site_url_ + " refused the sign-in: no reason given"},
      {"a reason with markup", 403, Json({{"error", "<b>&"}}), "&code=c",
       "HTTP/1.1 502 Bad Gateway", "Couldn&#39;t finish signing in",
       site_url_ + " refused the sign-in: &lt;b&gt;&amp;"},
      {"no org", 200,
       [] {
         // A good answer with just the org taken out, so that nothing else can be the cause of the
         // refusal.
         Json a = exchange_answer("a");
         a.erase("org");
         return a;
       }(),
       "&code=c", "HTTP/1.1 502 Bad Gateway", "Couldn&#39;t finish signing in",
       site_url_ + " sent a link this server can&#39;t read."},
      {"no account", 200, Json({{"token", "t"}}), "&code=c", "HTTP/1.1 502 Bad Gateway",
       "Couldn&#39;t finish signing in", site_url_ + " sent a sign-in this server can&#39;t read."},
      {"not JSON", 200, "<html>", "&code=c", "HTTP/1.1 502 Bad Gateway",
       "Couldn&#39;t finish signing in", site_url_ + " answered oddly: the answer is not JSON"},
  };
  for (const auto& c : cases) {
    plan_site(c.site_status, c.site_body);
    // Each row needs a new state, since a finished callback ends its sign-in. The server and its
    // home are shared by all rows.
    std::string state = start_sign_in();
    // A wrong state is turned away and leaves the sign-in waiting.
    auto wrong = callback("code=c&state=" + state + "0");
    EXPECT_EQ(wrong.status, "HTTP/1.1 400 Bad Request") << c.what;
    EXPECT_EQ(wrong.line, "Go back to Nolm and start again.") << c.what;
    // The right state still reaches the row's own outcome after the wrong one was refused, which
    // shows the sign-in was kept.
    auto page = callback("state=" + state + c.query);
    EXPECT_EQ(page.status, c.status) << c.what;
    EXPECT_EQ(page.title, c.title) << c.what;
    EXPECT_EQ(page.line, c.line) << c.what;
  }
  // No failure stored an account.
  EXPECT_FALSE(fs::exists(home_ / "account.json"));
}

// Calls the page builder directly, with no server. Title and line hold characters that need
// escaping, and the colour is passed through to the style.
TEST(SignInPage, IsWholeAndEscaped) {
  std::string reply = sign_in_reply(502, "a<b", "x & y", "#FF6467");
  auto body_at = reply.find("\r\n\r\n");
  ASSERT_NE(body_at, std::string::npos);
  std::string body = reply.substr(body_at + 4);
  // The whole head is compared, header order included, and the length is computed from the body
  // actually received.
  EXPECT_EQ(reply.substr(0, body_at + 4),
            "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/html; charset=utf-8\r\n"
            "Content-Length: " +
                std::to_string(body.size()) +
                "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n");
  // The body is a single line. callback() relies on this too, as "." in its patterns doesn't match
  // a line break.
  EXPECT_EQ(body.find('\n'), std::string::npos);
  EXPECT_NE(body.find("<title>a&lt;b</title>"), std::string::npos);
  EXPECT_NE(body.find(">x &amp; y</h1>"), std::string::npos);
  EXPECT_NE(body.find("color:#FF6467\">"), std::string::npos);
  // 51 blocks, each a colour square and its pattern.
  std::size_t squares = 0;
  for (auto at = body.find("width='60'"); at != std::string::npos;
       at = body.find("width='60'", at + 1)) {
    ++squares;
  }
  // 51 blocks with two elements of this width each make 102.
  EXPECT_EQ(squares, 102u);
}

}  // namespace
}  // namespace nolm::server
