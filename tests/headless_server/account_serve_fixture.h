#pragma once
// A real nolm-serve whose account site is the HTTPS fake, driven over the
// WebSocket link as the page's settings drive it and over "nolm.sock" as the
// `nolm` client does. No secret of the site may reach its log or a frame.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "support/fake_account_site.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "support/ws_plan.h"

namespace nolm::server {

class AccountServe : public ::testing::Test {
 protected:
  using Json = nlohmann::json;

  // The length of one of the account's seconds for the server, in ms.
  // `program` (a path, the built nolm-serve by default) with `args`.
  void start_server(int second_ms = 1000, std::optional<std::string> program = {},
                    const std::vector<std::string>& args = {}) {
    server_.emplace(nolm::testing::start_program_at(
        program.value_or(nolm::testing::program_path("nolm-serve")), args,
        nolm::testing::environment_with({{"NOLM_HOME", home_.string()},
                                         {"NOLM_ACCOUNT_URL", site_.url() + "/"},
                                         {"SSL_CERT_FILE", site_.certificate().string()},
                                         {"NOLM_ACCOUNT_SECOND_MS", std::to_string(second_ms)}}),
        scratch_ / ("server-" + std::to_string(++starts_) + ".err")));
    ASSERT_TRUE(server_->wait_for_output("listening on")) << server_->stderr_text();
    port_ = *nolm::testing::announced_port(server_->stderr_text());
    token_ = nolm::testing::slurp(home_ / "serve-token");
  }

  void TearDown() override {
    if (!server_) return;
    std::string log = server_->stderr_text();
    if (std::filesystem::exists(home_ / "server.log"))
      log += nolm::testing::slurp(home_ / "server.log");
    for (const std::string& secret : secrets_) {
      EXPECT_EQ(log.find(secret), std::string::npos) << secret << "\n" << log;
      EXPECT_EQ(frames_.find(secret), std::string::npos) << secret << "\n" << frames_;
    }
  }

  // The calls sent together on one link, their answers by id, and (when
  // asked for) the events that came with them or within half a second after.
  std::map<int, Json> calls(const std::vector<std::pair<std::string, Json>>& commands,
                            std::vector<std::string>* events = nullptr) {
    Json plan = Json::array({Json::array({"send", Json({{"v", 1}, {"token", token_}}).dump()}),
                             Json::array({"recv", 2})});
    int id = 0;
    for (const auto& [name, args] : commands) {
      plan.push_back(
          Json::array({"send", Json({{"id", ++id}, {"cmd", name}, {"args", args}}).dump()}));
    }
    plan.push_back(Json::array({"recv_answers", id}));
    if (events) plan.push_back(Json::array({"recv_for", 0.5}));
    std::map<int, Json> answers;
    for (const Json& frame : nolm::testing::text_frames(
             nolm::testing::run_ws_plan(port_, plan, scratch_ / "plan.json"))) {
      keep_frame(frame.dump());
      if (frame.contains("id")) answers[frame["id"].get<int>()] = frame;
      if (events && is_change(frame)) events->push_back(frame["event"]);
    }
    return answers;
  }
  Json call(const std::string& name, const Json& args = nullptr,
            std::vector<std::string>* events = nullptr) {
    auto answers = calls({{name, args}}, events);
    EXPECT_TRUE(answers.contains(1)) << name << "\n" << server_->stderr_text();
    return answers[1];
  }

  // Every frame of a link that waits `seconds` after the hello.
  // With `ready`, that file is made once the watcher has its live state, so
  // a caller can wait for the watch to have begun.
  std::vector<std::string> watch_events(double seconds, const std::filesystem::path& ready = {}) {
    Json plan = Json::array({Json::array({"send", Json({{"v", 1}, {"token", token_}}).dump()}),
                             Json::array({"recv", 2})});
    if (!ready.empty()) plan.push_back(Json::array({"touch", ready.string()}));
    plan.push_back(Json::array({"recv_for", seconds}));
    std::vector<std::string> events;
    for (const Json& frame : nolm::testing::text_frames(
             nolm::testing::run_ws_plan(port_, plan, scratch_ / "watch.json"))) {
      keep_frame(frame.dump());
      if (is_change(frame)) events.push_back(frame["event"]);
    }
    return events;
  }

  // One request over "nolm.sock", answered as JSON.
  Json endpoint(const Json& request) {
    Json line = request;
    line["v"] = 33;
    auto answer = nolm::testing::endpoint_line(home_, line.dump());
    EXPECT_TRUE(answer) << server_->stderr_text();
    keep_frame(answer.value_or(""));
    return nolm::testing::answer_json(answer.value_or("null"));
  }

  // An event beside the live state that every link gets first.
  static bool is_change(const Json& frame) {
    return frame.contains("event") && frame["event"] != "live_state";
  }

  // A watcher may run on another thread.
  void keep_frame(const std::string& text) {
    std::lock_guard guard(frames_lock_);
    frames_ += text + "\n";
  }

  static unsigned mode_of(const std::filesystem::path& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
  }

  nolm::testing::TempDir scratch_;
  std::filesystem::path home_ = scratch_ / "home";
  nolm::testing::FakeAccountSite site_{scratch_ / "site"};
  std::optional<nolm::testing::Program> server_;
  std::uint16_t port_ = 0;
  int starts_ = 0;
  std::string token_;
  std::mutex frames_lock_;
  std::string frames_;  // guarded by frames_lock_
  // Texts the site hands over that must appear nowhere but in its files.
  std::vector<std::string> secrets_;
};

}  // namespace nolm::server
