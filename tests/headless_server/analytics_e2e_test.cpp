// Usage analytics end to end: the real nolm-serve with the fake Claude Code,
// driven over the WebSocket link, sending to a local HTTPS stand-in for the
// analytics service named by NOLM_ANALYTICS_URL and NOLM_ANALYTICS_KEY. On,
// each kind of event arrives once with its properties; off, by the switch
// or by the variable, nothing does; a burst of flag changes against a slow
// service keeps at most two requests open and answers every command.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "peers/https_fixture.h"
#include "support/eventually.h"
#include "support/git_repo.h"
#include "support/server_process.h"
#include "support/source_paths.h"
#include "support/temp_dir.h"
#include "support/ws_plan.h"

namespace nolm::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using nolm::testing::environment_with;
using nolm::testing::eventually;
using nolm::testing::Program;
using nolm::testing::slurp;
using nolm::testing::start_program;
using nolm::testing::TempDir;
using peers::HttpsFixture;

constexpr char kKey[] = "phc_e2e_0123456789abcdefghijklmnopqrstuvwxyzABCDE";
constexpr char kPath[] = "/i/v0/e/";

class AnalyticsEndToEnd : public ::testing::Test {
 protected:
  AnalyticsEndToEnd() {
    nolm::testing::init_repo(repo_);
    nolm::testing::commit_file(repo_, "notes.txt", "first line\n");
    site_.answer("POST", kPath, {.status = 200, .body = R"({"status":1})"});
  }
  ~AnalyticsEndToEnd() override { stop(); }

  void start(std::map<std::string, std::optional<std::string>> extra = {}) {
    std::map<std::string, std::optional<std::string>> env = {
        {"NOLM_HOME", home_.string()},
        {"HOME", scratch_.path().string()},
        {"PATH", std::string(NOLM_SOURCE_DIR) + "/tests/peers/fake_claude:" + std::getenv("PATH")},
        {"NOLM_ANALYTICS_URL", site_.url()},
        {"NOLM_ANALYTICS_KEY", kKey},
        {"SSL_CERT_FILE", site_.certificate().string()},
        {"NOLM_NO_ANALYTICS", std::nullopt},
    };
    for (auto& [name, value] : extra) env[name] = value;
    server_.emplace(start_program("nolm-serve", {}, environment_with(env),
                                  scratch_ / ("server-" + std::to_string(++starts_) + ".err")));
    ASSERT_TRUE(server_->wait_for_output("listening on")) << server_->stderr_text();
    port_ = *nolm::testing::announced_port(server_->stderr_text());
    token_ = slurp(home_ / "serve-token");
  }
  void stop() {
    if (!server_) return;
    server_->stop();
    server_.reset();
  }

  // The answers of the commands sent together on one link, by id from 1.
  std::map<int, Json> calls(const std::vector<std::pair<std::string, Json>>& commands) {
    std::map<int, Json> answers;
    for (const Json& frame :
         nolm::testing::call_together(port_, token_, commands, scratch_ / "plan.json")) {
      if (frame.contains("id")) answers[frame["id"].get<int>()] = frame;
    }
    return answers;
  }
  Json one(const std::string& name, const Json& args = Json::object()) {
    auto answers = calls({{name, args}});
    EXPECT_TRUE(answers.contains(1)) << name << "\n" << server_->stderr_text();
    return answers[1];
  }

  // The bodies the service got, as sent and parsed.
  std::vector<std::pair<std::string, Json>> bodies() const {
    std::vector<std::pair<std::string, Json>> out;
    for (const auto& seen : site_.requests()) {
      out.emplace_back(seen.body, Json::parse(seen.body, nullptr, false));
    }
    return out;
  }
  std::size_t count(const std::string& event, const Json& has = Json::object()) const {
    std::size_t n = 0;
    for (const auto& [raw, body] : bodies()) {
      if (!body.is_object() || body.value("event", "") != event) continue;
      // A missing key is looked up with find: [] on a const record that
      // lacks it is undefined (the render error has no "harness").
      const auto properties = body.find("properties");
      if (properties == body.end() || !properties->is_object()) continue;
      bool all = true;
      for (const auto& [key, value] : has.items()) {
        const auto found = properties->find(key);
        all = all && found != properties->end() && *found == value;
      }
      n += all;
    }
    return n;
  }
  Json stored_settings() const {
    return Json::parse(slurp(home_ / "settings.json"), nullptr, false);
  }

  // The same run for every case: a new session whose turn prints a line
  // that is not JSON, two flag changes and one that changes nothing, a
  // feature with a target, two active days, a render failure.
  void scripted_run() {
    const std::string repo = fs::canonical(repo_).string();
    // A model of no listed efforts: the session has none.
    Json sent = one("send_msg", {{"sessionId", "s-an"},
                                 {"prompt", "hello"},
                                 {"attachmentPaths", Json::array()},
                                 {"harness", "claude_code"},
                                 {"model", "claude-fake-1"},
                                 {"permissionMode", "manual"},
                                 {"cwd", repo},
                                 {"useWorktree", false},
                                 {"isNewSession", true},
                                 {"fast", false}});
    ASSERT_FALSE(sent.contains("err")) << sent.dump();
    // The turn's unreadable line is printed as the turn runs.
    ASSERT_TRUE(server_->wait_for_output("raw line: this line is not json", 60s))
        << server_->stderr_text();
    auto answers = calls({
        {"set_session_flags", {{"sessionId", "s-an"}, {"pinned", true}}},
        {"set_session_flags", {{"sessionId", "s-an"}, {"pinned", true}}},
        {"set_session_flags", {{"sessionId", "s-an"}, {"archived", true}}},
        {"track_feature", {{"feature", "browser"}, {"target", "site"}}},
        {"track_active_day", Json::object()},
        {"track_active_day", Json::object()},
        {"track_render_error", {{"code", 418}, {"frames", {"index-abc.js:1:20"}}}},
    });
    ASSERT_EQ(answers.size(), 7u) << server_->stderr_text();
    for (const auto& [id, answer] : answers) EXPECT_FALSE(answer.contains("err")) << answer.dump();
  }

  TempDir scratch_;
  fs::path home_ = scratch_ / "home";
  fs::path repo_ = scratch_ / "repo";
  HttpsFixture site_{scratch_.path()};
  std::optional<Program> server_;
  int starts_ = 0;
  std::uint16_t port_ = 0;
  std::string token_;
};

TEST_F(AnalyticsEndToEnd, OnEachEventArrivesOnceWithItsProperties) {
  start();
  scripted_run();
  auto arrived = [this] {
    return count("session_started") == 1 && count("feature_used", {{"feature", "pin"}}) == 1 &&
           count("feature_used", {{"feature", "settle"}}) == 1 &&
           count("feature_used", {{"feature", "browser"}, {"target", "site"}}) == 1 &&
           count("active_day") == 1 &&
           count("error", {{"kind", "parse_failure"}, {"harness", "claude_code"}}) == 1 &&
           count("error", {{"kind", "render"}, {"react_code", 418}}) == 1;
  };
  ASSERT_TRUE(eventually(arrived, 60s)) << site_.requests().size() << "\n"
                                        << server_->stderr_text();

  const Json started = [this] {
    for (const auto& [raw, body] : bodies())
      if (body["event"] == "session_started") return body["properties"];
    return Json();
  }();
  const Json expected = {{"harness", "claude_code"},
                         {"model", "claude-fake-1"},
                         {"effort", nullptr},
                         {"permission_mode", "manual"},
                         {"fast", false},
                         {"worktree", false},
                         {"spawned", false},
                         {"bot", false},
                         {"by_bot", false},
                         {"routine", false},
                         {"location", "local"}};
  for (const auto& [key, value] : expected.items()) EXPECT_EQ(started[key], value) << key;
  EXPECT_FALSE(started.contains("remote_os"));

  // Every body: its four keys in byte order, the base properties and the
  // agent, one installation id that settings.json keeps.
  const Json id = stored_settings()["installId"];
  ASSERT_TRUE(id.is_string());
  const std::string text = id.get<std::string>();
  ASSERT_EQ(text.size(), 36u);
  EXPECT_EQ(text[14], '4');
  for (const auto& [raw, body] : bodies()) {
    EXPECT_TRUE(raw.starts_with(std::string(R"({"api_key":")") + kKey + R"(","distinct_id":")" +
                                text + R"(","event":")"))
        << raw;
    EXPECT_EQ(body.size(), 4u);
    const Json& p = body["properties"];
    EXPECT_EQ(p["$raw_user_agent"], "Nolm/0.38.1 (linux; x86_64)");
    EXPECT_EQ(p["source"], "app");
    EXPECT_EQ(p["app_version"], "0.38.1");
    EXPECT_EQ(p["arch"], "x86_64");
    EXPECT_TRUE(p["is_debug"].is_boolean());
    EXPECT_EQ(p.value("os", ""), "linux");
  }
  const Json day = [this] {
    for (const auto& [raw, body] : bodies())
      if (body["event"] == "active_day") return body["properties"];
    return Json();
  }();
  EXPECT_EQ(day["signed_in"], false);

  // The identity the interface is handed.
  Json identity = one("analytics_identity")["ok"];
  EXPECT_EQ(identity["key"], kKey);
  EXPECT_EQ(identity["host"], site_.url());
  EXPECT_EQ(identity["distinctId"], id);
  EXPECT_EQ(identity["personProperties"]["session_count"], 1);
  EXPECT_EQ(identity["personProperties"]["os"], "linux");
  EXPECT_EQ(one("analytics_setting")["ok"], (Json{{"enabled", true}, {"locked", false}}));

  // The day's active_day went; after a restart the first of the day goes again.
  one("track_active_day");
  stop();
  start();
  one("track_active_day");
  ASSERT_TRUE(eventually([this] { return count("active_day") == 2; }, 60s))
      << server_->stderr_text();
  EXPECT_EQ(count("feature_used", {{"feature", "pin"}}), 1u);  // the repeated pin sent none
  EXPECT_EQ(stored_settings()["installId"], id);
}

// A client that counts its own activity: a session it starts sends no
// session_started from here; the same start from a client that does not
// count sends one, and the flag change is sent either way.
TEST_F(AnalyticsEndToEnd, ACountingClientsStartsAreNotSentAgain) {
  start();
  const std::string repo = fs::canonical(repo_).string();
  auto send = [&](const std::string& id) {
    return Json({{"sessionId", id},
                 {"prompt", "say hi"},
                 {"attachmentPaths", Json::array()},
                 {"harness", "claude_code"},
                 {"model", "sonnet"},
                 {"permissionMode", "manual"},
                 {"cwd", repo},
                 {"useWorktree", false},
                 {"isNewSession", true},
                 {"fast", false}});
  };
  Json plan = Json::array(
      {Json::array({"send", Json({{"v", 1}, {"token", token_}, {"counts", true}}).dump()}),
       Json::array({"recv", 2})});
  // One after the other: the flag change needs the session.
  plan.push_back(Json::array(
      {"send", Json({{"id", 1}, {"cmd", "send_msg"}, {"args", send("s-counted")}}).dump()}));
  plan.push_back(Json::array({"recv_answers", 1, 60}));
  plan.push_back(
      Json::array({"send", Json({{"id", 2},
                                 {"cmd", "set_session_flags"},
                                 {"args", {{"sessionId", "s-counted"}, {"pinned", true}}}})
                               .dump()}));
  plan.push_back(Json::array({"recv_answers", 1, 60}));
  nolm::testing::run_ws_plan(port_, plan, scratch_ / "counted.json");
  auto pinned = [this] { return count("feature_used", {{"feature", "pin"}}) == 1; };
  ASSERT_TRUE(eventually(pinned, 60s)) << server_->stderr_text();
  one("send_msg", send("s-plain"));
  ASSERT_TRUE(eventually([this] { return count("session_started") >= 1; }, 60s))
      << server_->stderr_text();
  EXPECT_EQ(count("session_started"), 1u);
}

// Nothing that is not sent can be waited for: each case checks, 3 s after its
// last command was answered, that the service saw no request. A sent event
// would have been made before its command's answer; on this machine one
// reaches the service within milliseconds.
TEST_F(AnalyticsEndToEnd, OffNothingIsSentByTheSwitchOrTheVariable) {
  struct Case {
    const char* what;
    std::map<std::string, std::optional<std::string>> env;
    bool switch_off;
  } cases[] = {
      {"switched off", {}, true},
      {"locked by the empty variable", {{"NOLM_NO_ANALYTICS", ""}}, false},
      {"neither URL nor key",
       {{"NOLM_ANALYTICS_URL", std::nullopt}, {"NOLM_ANALYTICS_KEY", std::nullopt}},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(home_);
    start(c.env);
    if (c.switch_off) {
      EXPECT_EQ(one("set_analytics_enabled", {{"on", false}})["ok"],
                (Json{{"enabled", false}, {"locked", false}}));
    }
    scripted_run();
    EXPECT_EQ(one("analytics_identity")["ok"], nullptr);
    if (c.env.contains("NOLM_NO_ANALYTICS")) {
      EXPECT_EQ(one("set_analytics_enabled", {{"on", true}})["ok"],
                (Json{{"enabled", false}, {"locked", true}}));
      EXPECT_EQ(one("analytics_setting")["ok"], (Json{{"enabled", false}, {"locked", true}}));
    }
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(site_.request_count(), 0u);
    const Json settings = stored_settings();
    // An absent id is written as null.
    EXPECT_TRUE(!settings.is_object() || settings.value("installId", Json()).is_null())
        << settings.dump();
    stop();
  }
}

TEST_F(AnalyticsEndToEnd, FailuresAreLoggedAndAnIdThatCannotBeKeptDropsTheEvent) {
  // A 1.5 s limit: every request of this server has it, so the answered ones
  // must beat it on a loaded machine too (one took 330 ms at load 65).
  start({{"NOLM_ANALYTICS_SECOND_MS", "150"}});
  const std::string url = site_.url() + kPath;
  auto error_lines = [this] {
    const std::string err = server_->stderr_text();
    std::size_t n = 0;
    for (auto at = err.find("[analytics err] "); at != std::string::npos;
         at = err.find("[analytics err] ", at + 1)) {
      ++n;
    }
    return n;
  };
  site_.answer("POST", kPath, {.status = 204});
  one("track_feature", {{"feature", "a"}});
  ASSERT_TRUE(eventually([this] { return site_.request_count() == 1; }, 60s));
  site_.answer("POST", kPath, {.status = 400, .body = "no"});
  one("track_feature", {{"feature", "b"}});
  ASSERT_TRUE(server_->wait_for_output("[analytics err] 400 from " + url + "\n"))
      << server_->stderr_text();
  EXPECT_EQ(error_lines(), 1u);  // the 204 logged nothing
  // 15 s late against the 1.5 s limit: a 10-fold margin.
  site_.answer("POST", kPath, {.status = 200, .delay = 15s});
  one("track_feature", {{"feature", "c"}});
  ASSERT_TRUE(eventually([&] { return error_lines() == 2; }, 60s)) << server_->stderr_text();
  EXPECT_EQ(site_.request_count(), 3u);  // none retried
  stop();

  // settings.json made a folder: it can be neither read nor replaced.
  fs::remove_all(home_);
  fs::create_directories(home_ / "settings.json");
  start();
  one("track_feature", {{"feature", "d"}});
  EXPECT_TRUE(server_->wait_for_output("[settings write err] install id not persisted: "))
      << server_->stderr_text();
  EXPECT_EQ(site_.request_count(), 3u);
}

// 10,000 flag changes against a service that answers each request 3 s late
// (under the 10 s limit, so none is abandoned while the service still
// counts it): two requests at most are open, 512 events wait, the rest are
// dropped with one log line, and every command is answered meanwhile.
TEST_F(AnalyticsEndToEnd, ABurstAgainstASlowServiceKeepsTwoRequestsOpen) {
  start();
  const std::string repo = fs::canonical(repo_).string();
  ASSERT_FALSE(one("send_msg", {{"sessionId", "s-burst"},
                                {"prompt", "say hi"},
                                {"attachmentPaths", Json::array()},
                                {"harness", "claude_code"},
                                {"model", "sonnet"},
                                {"permissionMode", "manual"},
                                {"cwd", repo},
                                {"useWorktree", false},
                                {"isNewSession", true},
                                {"fast", false}})
                   .contains("err"));
  ASSERT_TRUE(eventually([this] { return site_.request_count() >= 1; }, 60s));
  site_.answer("POST", kPath, {.status = 200, .delay = 3s});
  std::vector<std::pair<std::string, Json>> flips;
  for (int i = 0; i < 10000; ++i) {
    flips.push_back({"set_session_flags", {{"sessionId", "s-burst"}, {"pinned", i % 2 == 0}}});
  }
  const std::size_t before = site_.request_count();
  auto answers = calls(flips);
  EXPECT_EQ(answers.size(), 10000u);
  std::size_t failed = 0;
  for (const auto& [id, answer] : answers) failed += answer.contains("err");
  EXPECT_EQ(failed, 0u);
  // A caller that waited for the sender would take 3 s a change, past any limit.
  EXPECT_GT(site_.request_count(), before);
  EXPECT_TRUE(server_->wait_for_output("dropped: too many waiting to be sent"))
      << server_->stderr_text();
  EXPECT_LE(site_.most_at_once(), 2);
  EXPECT_GE(site_.most_at_once(), 1);
}

}  // namespace
}  // namespace nolm::server
