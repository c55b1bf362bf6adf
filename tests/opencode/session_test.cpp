// Opening, prompting and steering an OpenCode session, against a stand-in
// that answers each request by its method as the test scripts it.

#include "harness/opencode/session.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <map>

#include "runtime/piped_child.h"
#include "runtime/runtime.h"
#include "runtime/support.h"
#include "support/git_repo.h"

namespace nolm::opencode {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The client's lines come back through `cat`; a responder answers each
// request with the scripted result (or error) of its method.
class StandInTest : public ::testing::Test {
 protected:
  StandInTest() {
    auto child = runtime::testing::spawn_cat(rt_.executor());
    EXPECT_TRUE(child) << child.error();
    child_.emplace(std::move(*child));
    client_.emplace(codex::RpcClient::start(rt_.executor(), std::move(*child_->take_stdin())));
    asio::co_spawn(rt_.executor(), respond(std::move(*child_->take_stdout())),
                   [](std::exception_ptr) {});
  }
  ~StandInTest() override {
    client_->close_input();
    EXPECT_TRUE(runtime::testing::eventually([&] { return done_.load(); }, 5s));
  }

  asio::awaitable<void> respond(runtime::PipeReader out) {
    while (true) {
      auto line = co_await out.read_line();
      if (!line || !*line) break;
      auto message = json::parse(**line);
      std::string method = message.value("method", "");
      {
        std::lock_guard guard(lock_);
        seen_.push_back(message);
      }
      if (!message.contains("id") || method == "session/prompt") continue;
      json reply = {{"jsonrpc", "2.0"}, {"id", message["id"]}};
      auto it = answers_.find(method);
      if (it == answers_.end()) {
        reply["error"] = {{"code", -32601}, {"message", "no " + method}};
      } else {
        reply.update(it->second);
      }
      (void)codex::parse_rpc_line(*client_, reply.dump());
    }
    done_ = true;
  }

  void answer(const std::string& method, json result) { answers_[method] = {{"result", result}}; }
  void refuse(const std::string& method) {
    answers_[method] = {{"error", {{"code", -32603}, {"message", "refused"}}}};
  }
  std::vector<std::string> methods() {
    std::lock_guard guard(lock_);
    std::vector<std::string> out;
    for (const auto& m : seen_) out.push_back(m.value("method", ""));
    return out;
  }
  json sent(size_t i) {
    std::lock_guard guard(lock_);
    return seen_.at(i);
  }
  size_t sent_count() {
    std::lock_guard guard(lock_);
    return seen_.size();
  }
  template <class T>
  T run(asio::awaitable<T> task) {
    return rt_.block_on(std::move(task));
  }
  OpeningRequest opening(OpeningKind kind) {
    return OpeningRequest{.client = *client_,
                          .session_id = "s1",
                          .cwd = "/work",
                          .kind = kind,
                          .stored_agent_session_id = "ses_old",
                          .model = std::nullopt,
                          .effort = std::nullopt,
                          .mode = records::ApprovalPolicy::Auto};
  }

  runtime::Runtime rt_{{.threads = 2}};
  std::optional<runtime::ChildProcess> child_;
  std::optional<codex::RpcClient> client_;
  std::map<std::string, json> answers_;  // written before any request
  std::mutex lock_;
  std::vector<json> seen_;
  std::atomic<bool> done_{false};
};

const json kOffersEfforts = json::parse(R"({"configOptions":[
  {"id":"effort","currentValue":"low","options":[{"value":"low"},{"value":"medium"},{"value":"high"}]},
  {"id":"effort","options":[{"value":"xhigh"}]},
  {"id":"mode","currentValue":"build"}]})");

TEST_F(StandInTest, AResumeSetsModelEffortAndTheMissingModeInThatOrder) {
  answer("initialize", json::parse(R"({"_meta":{"steering":{"supported":true}}})"));
  answer("session/resume", json::parse(R"({"configOptions":[]})"));
  answer("session/set_config_option", kOffersEfforts);
  auto request = opening(OpeningKind::Resume);
  request.model = "fake/fake-model";
  request.effort = records::Effort::High;
  auto opened = run(open_opencode_session(std::move(request)));
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->session.agent_session_id, "ses_old");
  EXPECT_TRUE(opened->session.steering);
  EXPECT_EQ(opened->effort, records::Effort::High);
  EXPECT_EQ(methods(),
            (std::vector<std::string>{"initialize", "session/resume", "session/set_config_option",
                                      "session/set_config_option"}));
  EXPECT_EQ(
      sent(0)["params"].dump(),
      R"({"clientCapabilities":{"elicitation":{"form":{}}},"clientInfo":{"name":"nolm","title":"Nolm","version":")" NOLM_VERSION
      R"("},"protocolVersion":1})");
  EXPECT_EQ(sent(1)["params"].dump(), R"({"cwd":"/work","mcpServers":[],"sessionId":"ses_old"})");
  EXPECT_EQ(sent(2)["params"].dump(),
            R"({"configId":"model","sessionId":"ses_old","value":"fake/fake-model"})");
  EXPECT_EQ(sent(3)["params"]["configId"], "effort");
  // The mode is already "build" in the answer that the effort change gave.
}

TEST_F(StandInTest, AnEffortNotOfferedIsNotSentAndPlanModeIsSetEvenWithoutAnOption) {
  answer("initialize", json::parse(R"({"_meta":{"steering":{"supported":"true"}}})"));
  answer("session/resume", kOffersEfforts);
  answer("session/set_config_option", json::object());
  auto request = opening(OpeningKind::Resume);
  request.effort = records::Effort::Xhigh;  // only the second "effort" entry offers it
  request.mode = records::ApprovalPolicy::Plan;
  auto opened = run(open_opencode_session(std::move(request)));
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_FALSE(opened->session.steering);
  EXPECT_FALSE(opened->effort);
  ASSERT_EQ(methods(), (std::vector<std::string>{"initialize", "session/resume",
                                                 "session/set_config_option"}));
  EXPECT_EQ(sent(2)["params"].dump(),
            R"({"configId":"mode","sessionId":"ses_old","value":"plan"})");
}

TEST_F(StandInTest, OpeningFailuresNameWhatFailed) {
  answer("initialize", json::object());
  refuse("session/resume");
  auto resumed = run(open_opencode_session(opening(OpeningKind::Resume)));
  ASSERT_FALSE(resumed);
  EXPECT_TRUE(resumed.error().starts_with("couldn't resume OpenCode session ses_old: "))
      << resumed.error();
  answer("session/fork", json::parse(R"({"configOptions":[]})"));
  auto forked = run(open_opencode_session(opening(OpeningKind::Fork)));
  ASSERT_FALSE(forked);
  EXPECT_EQ(forked.error(), "session/fork answered with no session id");
  answer("session/resume", json::object());
  refuse("session/set_config_option");
  auto request = opening(OpeningKind::Resume);
  request.model = "x/y";
  EXPECT_FALSE(run(open_opencode_session(std::move(request))));
}

TEST_F(StandInTest, SteeringIsAPromptUnlessOpenCodeInjectsIt) {
  OpenCodeSession session{.agent_session_id = "ses_1",
                          .client = *client_,
                          .prompt = std::make_shared<PromptSlot>(),
                          .steering = true};
  answer("_session/steering", json::parse(R"({"outcome":"injected"})"));
  std::vector<PromptImage> images = {{"image/png", "AAAA"}, {"image/jpeg", "BBBB"}};
  ASSERT_TRUE(run(opencode_steer(session, "also this", images)));
  ASSERT_TRUE(runtime::testing::eventually([&] { return sent_count() == 1; }, 5s));
  EXPECT_EQ(
      sent(0)["params"].dump(),
      R"({"prompt":[{"text":"also this","type":"text"},{"data":"AAAA","mimeType":"image/png","type":"image"},{"data":"BBBB","mimeType":"image/jpeg","type":"image"}],"sessionId":"ses_1"})");
  EXPECT_FALSE(session.prompt->id);

  answer("_session/steering", json::parse(R"({"outcome":"queued"})"));
  ASSERT_TRUE(run(opencode_steer(session, "then this", {})));
  ASSERT_TRUE(runtime::testing::eventually([&] { return sent_count() == 3; }, 5s));
  EXPECT_EQ(sent(2)["method"], "session/prompt");
  EXPECT_EQ(sent(2)["params"], sent(1)["params"]);
  EXPECT_EQ(session.prompt->id, sent(2)["id"].get<int64_t>());

  refuse("_session/steering");
  EXPECT_FALSE(run(opencode_steer(session, "refused", {})));
  ASSERT_TRUE(runtime::testing::eventually([&] { return sent_count() == 4; }, 5s));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(sent_count(), 4u) << "a failed steering request is not sent again as a prompt";
}

TEST_F(StandInTest, SwitchesKeepOrDropTheAppliedEffort) {
  OpenCodeSession session{.agent_session_id = "ses_1",
                          .client = *client_,
                          .prompt = std::make_shared<PromptSlot>(),
                          .steering = false};
  answer("session/set_config_option", kOffersEfforts);
  std::optional<records::Effort> applied = records::Effort::Max;
  ASSERT_TRUE(run(set_session_model(session, "other/model", applied)));
  EXPECT_FALSE(applied);
  EXPECT_EQ(sent_count(), 1u);
  applied = records::Effort::Medium;
  ASSERT_TRUE(run(set_session_model(session, "other/model", applied)));
  EXPECT_EQ(applied, records::Effort::Medium);
  EXPECT_EQ(sent_count(), 3u);
  EXPECT_EQ(sent(2)["params"]["value"], "medium");

  ASSERT_TRUE(run(set_session_effort(session, std::nullopt, applied)));
  EXPECT_FALSE(applied);
  EXPECT_EQ(sent_count(), 3u);
  refuse("session/set_config_option");
  applied = records::Effort::Low;
  EXPECT_FALSE(run(set_session_effort(session, records::Effort::Ultra, applied)));
  EXPECT_EQ(applied, records::Effort::Low);
  EXPECT_EQ(sent(3)["params"]["value"], "ultra");
}

TEST(OpenCodeTitles, OnlyTheFirstMatchingEntryWithARealTitleCounts) {
  struct Case {
    const char* list;
    std::optional<std::string> title;
  };
  const std::vector<Case> cases = {
      {R"({"sessions":[{"sessionId":"a","title":"Other"},{"sessionId":"s","title":"Fix the build"}]})",
       "Fix the build"},
      {R"({"sessions":[{"sessionId":"s","title":"New session - 2026-12-19T10:00"}]})",
       std::nullopt},
      {R"({"sessions":[{"sessionId":"s"},{"sessionId":"s","title":"Late"}]})", std::nullopt},
      {R"({"sessions":[{"sessionId":"s","title":""}]})", std::nullopt},
      {R"({"sessions":{}})", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(find_session_title(json::parse(c.list), "s"), c.title) << c.list;
}

}  // namespace
}  // namespace nolm::opencode
