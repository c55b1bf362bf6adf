// A session running the real Claude Code through the harness's reader: the
// streamed answer is recorded and shown in line order, the session's status
// follows the turn, and the end of the process closes the session's agent.

#include "engine/claude_session.h"

#include <gtest/gtest.h>

#include <thread>

#include "engine/message_delivery.h"
#include "engine_support.h"

namespace nolm::engine {
namespace {

using testing::run;
namespace fs = std::filesystem;

class ClaudeSessionTest : public testing::EngineTest {
 protected:
  ClaudeSessionTest() {
    fs::create_directories(home() / "claude-home");
    fs::create_directories(home() / "work");
    nolm::testing::write_file(
        home() / "script.json",
        R"([{"text":"Hello from Claude.","chunks":["Hello"," from"," Claude."]}])");
    runtime::Command fake;
    fake.argv = {std::string(NOLM_SOURCE_DIR) + "/tests/peers/fake_anthropic/fake_anthropic.py",
                 "--script", (home() / "script.json").string(), "--log",
                 (home() / "requests.jsonl").string()};
    fake.env = runtime::Environment::current();
    fake.std_out = runtime::Stdio::piped();
    auto child = runtime::ChildProcess::spawn(runtime::Runtime::global().executor(), fake);
    EXPECT_TRUE(child);
    fake_.emplace(std::move(*child));
    fake_out_.emplace(std::move(*fake_->take_stdout()));
    auto first = run(fake_out_->read_line());
    EXPECT_TRUE(first && *first);
    if (first && *first) port_ = (*first)->substr(5);
  }

  // Claude Code is given the session's own id, as the engine starts it, so
  // the events it reports belong to this session.
  Result<runtime::ChildProcess> spawn_claude(const std::string& session_id) {
    runtime::Command command;
    command.argv = {std::string(NOLM_SOURCE_DIR) + "/tests/peers/agents/node_modules/.bin/claude",
                    "-p",
                    "--input-format",
                    "stream-json",
                    "--output-format",
                    "stream-json",
                    "--verbose",
                    "--include-partial-messages",
                    "--permission-prompt-tool",
                    "stdio",
                    "--session-id",
                    session_id};
    command.env = runtime::Environment::current();
    command.env.set("HOME", (home() / "claude-home").string());
    command.env.set("TMPDIR", home().string());
    command.env.set("ANTHROPIC_BASE_URL", "http://127.0.0.1:" + port_);
    command.env.set("ANTHROPIC_API_KEY", "sk-fake");
    command.env.set("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1");
    command.env.set("DISABLE_TELEMETRY", "1");
    command.cwd = (home() / "work").string();
    command.std_in = runtime::Stdio::piped();
    command.std_out = runtime::Stdio::piped();
    command.std_err = runtime::Stdio::null();
    return runtime::ChildProcess::spawn(runtime::Runtime::global().executor(), command);
  }

  template <class F>
  bool eventually(F done) {
    for (int i = 0; i < 1000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

 private:
  std::string port_;
  std::optional<runtime::ChildProcess> fake_;
  std::optional<runtime::PipeReader> fake_out_;
};

TEST_F(ClaudeSessionTest, AStreamedAnswerIsRecordedAndShownInOrder) {
  const std::string id = "0190f3a2-7b1c-7d2e-8f30-4a5b6c7d8e9f";
  add_entry(id);
  auto child = spawn_claude(id);
  ASSERT_TRUE(child) << child.error();
  AgentWriter writer = make_agent_writer(std::move(*child->take_stdin()));
  RunningAgent agent = new_running_agent(HarnessKind::Kind::ClaudeCode, id, ClaudeLink{writer}, 0);
  auto output = std::move(*child->take_stdout());
  agent.child = std::move(*child);
  runtime::Runtime::global().spawn(read_claude_session_output(
      agent_context(agent, (home() / "work").string()), std::move(output), writer, sink(),
      std::make_shared<claude_code::PendingPermissions>()));

  TurnMessage message;
  message.text = "say hello";
  ASSERT_TRUE(run(begin_agent_turn(agent, message, sink())));
  ASSERT_TRUE(eventually([&] {
    for (const auto& s : emitted("session_status"))
      if (s["status"] == "completed") return true;
    return false;
  }));

  std::string streamed;
  std::vector<std::string> kinds;
  uint64_t last_seq = 0;
  bool first = true;
  for (const auto& e : emitted("agent_event")) {
    kinds.push_back(e["payload"]["type"]);
    if (e["payload"]["type"] == "delta" && e["payload"]["delta"] == "text_delta")
      streamed += e["payload"]["text"].get<std::string>();
    if (!first) EXPECT_GT(e["seq"].get<uint64_t>(), last_seq);
    last_seq = e["seq"];
    first = false;
  }
  EXPECT_EQ(streamed, "Hello from Claude.");
  ASSERT_FALSE(kinds.empty());
  EXPECT_EQ(kinds.front(), "user_message");
  EXPECT_EQ(kinds.back(), "turn_completed");

  // The log holds the lasting events (deltas are only shown), with usage.
  auto log = logged(id);
  ASSERT_GE(log.size(), 3u) << nolm::testing::read_file(log_of(id)) << "\n"
                            << ::testing::PrintToString(kinds);
  auto done = records::agent_event_to_value(log.back())["payload"];
  EXPECT_EQ(done["type"], "turn_completed");
  EXPECT_EQ(done["status"], "success");
  EXPECT_EQ(done["finalText"], "Hello from Claude.");
  EXPECT_GT(done["usage"]["costUsd"].get<double>(), 0.0);

  ASSERT_TRUE(run(close_agent(std::move(agent))));
}

}  // namespace
}  // namespace nolm::engine
