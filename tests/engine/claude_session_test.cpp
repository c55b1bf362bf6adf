// A session running the real Claude Code through the harness's reader: the
// streamed answer is recorded and shown in line order, the session's status
// follows the turn, and the end of the process closes the session's agent.

#include "engine/claude_session.h"

#include <gtest/gtest.h>

#include <thread>

#include "engine/agent_start.h"
#include "engine/interrupt.h"
#include "engine/message_delivery.h"
#include "engine/permission_answers.h"
#include "engine_support.h"
#include "harness/binpath.h"
#include "support/no_agents.h"
#include "support/source_paths.h"

namespace nolm::engine {
namespace {

using testing::eventually;
using testing::run;
namespace fs = std::filesystem;

// Gives each test its own fake Anthropic server, answering from a script, and a way to run the
// real Claude Code against it. The constructor waits for the server's first line, which holds its
// port, so the tests and the derived fixture can use port_ straight away.
class ClaudeSessionTest : public testing::EngineTest {
 protected:
  explicit ClaudeSessionTest(
      std::string script =
          R"([{"text":"Hello from Claude.","chunks":["Hello"," from"," Claude."]}])") {
    fs::create_directories(home() / "claude-home");
    fs::create_directories(home() / "work");
    nolm::testing::write_file(home() / "script.json", script);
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
    // Messages go in and events come out as lines of JSON on the two pipes, and permission
    // questions use the same pipes. Without partial messages there would be no deltas to check.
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
    // Starts from the test's own environment and then overrides it. The separate HOME keeps this
    // machine's Claude settings out, and the base URL sends the requests to the fake server.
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
    // No one reads the error output here; left as an unread pipe it could fill up and block the
    // process.
    command.std_err = runtime::Stdio::null();
    return runtime::ChildProcess::spawn(runtime::Runtime::global().executor(), command);
  }

  std::string port_;

 private:
  // Both are kept for the whole test. If the reader were dropped after the first line, a later
  // write by the server would meet a closed pipe.
  std::optional<runtime::ChildProcess> fake_;
  std::optional<runtime::PipeReader> fake_out_;
};

TEST_F(ClaudeSessionTest, AStreamedAnswerIsRecordedAndShownInOrder) {
  const std::string id = "0190f3a2-7b1c-7d2e-8f30-4a5b6c7d8e9f";
  add_entry(id);
  auto child = spawn_claude(id);
  ASSERT_TRUE(child) << child.error();
  // Both pipes are taken out of child before it moves into the agent below. The writer goes to the
  // agent's link and to the reader alike.
  AgentWriter writer = make_agent_writer(std::move(*child->take_stdin()));
  RunningAgent agent = new_running_agent(HarnessKind::Kind::ClaudeCode, id, ClaudeLink{writer}, 0);
  auto output = std::move(*child->take_stdout());
  agent.child = std::move(*child);
  // Reading starts before the first message is sent and runs beside the test, which is why the
  // results are waited for.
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
    // The first event has nothing to compare with: if its number is 0, checking it against
    // last_seq's starting 0 would fail.
    if (!first) {
      EXPECT_GT(e["seq"].get<uint64_t>(), last_seq);
    }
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

// Sessions started by start_agent with the real program (found on PATH),
// their agent in the session's slot: cards, interrupts, a bot's chat.
class StartedClaudeTest : public ClaudeSessionTest {
 protected:
  // The script picks an answer by a word in the request, such as WRITE or SLOW from the tests'
  // prompts, and [tool_result] covers the request that follows a tool call; the card test makes
  // two such calls, and there are two entries. The base class is built first, so home() and port_
  // are ready for the variables set here.
  StartedClaudeTest()
      : ClaudeSessionTest(
            R"([{"match":"WRITE","tool_use":{"name":"Write","input":{"file_path":"card.txt","content":"from the card"}}},)"
            R"({"match":"ASK","tool_use":{"name":"AskUserQuestion","input":{"questions":[{"question":"Which?","header":"Pick","multiSelect":false,"options":[{"label":"A","description":"a"},{"label":"B","description":"b"}]}]}}},)"
            R"({"match":"SLOW","text":"slow","chunks":["slow ","slow ","slow ","slow ","slow ","slow ","slow ","slow ","slow ","slow ","slow ","slow ","slow ","slow ","slow ","slow "],"delay_ms":300},)"
            R"({"match":"thanks","tool_use":{"name":"mcp__nolm__react","input":{"emoji":"\u2705"}}},)"
            R"({"match":"[tool_result]","text":"Done."},{"match":"[tool_result]","text":"Done."}])"),
        path_("PATH", (std::string(NOLM_SOURCE_DIR) +
                       "/tests/peers/agents/node_modules/.bin:" + none_.path())
                          .c_str()),
        home_("HOME", (home() / "claude-home").c_str()),
        tmp_("TMPDIR", home().c_str()),
        base_("ANTHROPIC_BASE_URL", ("http://127.0.0.1:" + port_).c_str()),
        key_("ANTHROPIC_API_KEY", "sk-fake"),
        quiet_("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"),
        telemetry_("DISABLE_TELEMETRY", "1"),
        retries_("CLAUDE_CODE_MAX_RETRIES", "0") {
    // The lookup reads the login shell's PATH of this HOME too.
    nolm::testing::login_path(home() / "claude-home", std::getenv("PATH"));
    // Runs once the variables are set, so the next lookup finds the program on this test's PATH
    // and not one remembered from an earlier test.
    harness::reset_lookups_for_tests();
  }
  ~StartedClaudeTest() override { harness::reset_lookups_for_tests(); }

  void start_session() {
    // The bot test adds the entry itself and sets the flag, so the same id is not added twice.
    if (!entry_added_) add_entry(id_);
    entry_added_ = true;
    AgentStart start;
    start.harness = HarnessKind::Kind::ClaudeCode;
    start.session_id = id_;
    start.cwd = (home() / "work").string();
    start.folder = start.cwd;
    start.sink = &sink();
    Model model;
    model.id = model.arg = "sonnet";
    start.model = model;
    start.fresh = true;
    // With manual approval the Write tool has to ask, which produces the card that the first test
    // answers.
    start.permission_mode = records::ApprovalPolicy::Manual;
    auto agent = run(start_agent(start));
    ASSERT_TRUE(agent) << agent.error();
    // The calls under test take a session id and look the agent up in its slot, so it is moved
    // there, under the slot's lock. The coroutine can take the agent by reference because run
    // waits for it to end.
    auto slot = run(live_slot(id_));
    run([](LiveSession slot, RunningAgent& agent) -> boost::asio::awaitable<void> {
      auto guard = co_await slot->lock.lock();
      slot->agent = std::move(agent);
    }(slot, *agent));  // trivial-capture
  }
  // Needs an agent in the slot, so start_session comes first. It holds the lock while the message
  // is handed over and does not wait for the turn to end; the tests do that with shown.
  void send(const std::string& text) {
    auto slot = run(live_slot(id_));
    auto sent = run([](LiveSession slot, std::string text,
                       events::EventSink& sink) -> boost::asio::awaitable<Result<>> {
      auto guard = co_await slot->lock.lock();
      TurnMessage message;
      message.text = std::move(text);
      co_return co_await begin_agent_turn(*slot->agent, std::move(message), sink);
    }(slot, text, sink()));  // trivial-capture
    ASSERT_TRUE(sent) << sent.error();
  }
  // The newest shown event of `type` after `count` of them were seen.
  std::optional<nlohmann::json> shown(const std::string& type, size_t count) {
    // Gives event number count + 1 of that type: shown("turn_completed", 1) skips the first turn's
    // and returns the second's. Other types do not raise seen, since the type is tested first. It
    // stays empty if the wait runs out.
    std::optional<nlohmann::json> found;
    eventually([&] {
      size_t seen = 0;
      for (const auto& e : emitted("agent_event"))
        if (e["payload"]["type"] == type && ++seen > count) {
          found = e["payload"];
          return true;
        }
      return false;
    });
    return found;
  }

  const std::string id_ = "0190f3a2-7b1c-7d2e-8f30-4a5b6c7d8e90";
  bool entry_added_ = false;

 private:
  // Only the project's own agent programs are found, none of this machine's.
  nolm::testing::NoAgentsInstalled none_;
  // Declared after none_ because members are built in this order and path_ uses none_.path().
  testing::ScopedEnv path_, home_, tmp_, base_, key_, quiet_, telemetry_, retries_;
};

TEST_F(StartedClaudeTest, APermissionCardAndAQuestionCardAreAnsweredThroughTheSession) {
  start_session();
  send("WRITE a file");
  auto card = shown("permission_requested", 0);
  ASSERT_TRUE(card);
  EXPECT_EQ(card->at("toolName"), "Write");
  const std::string request_id = card->at("requestId");

  // A refused answer leaves the request pending: the same id is answered with success below.
  auto unknown = run(respond_permission(id_, request_id, "nope", sink()));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "unknown permission option nope");
  auto missing = run(respond_permission(id_, "no-such", "once", sink()));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "no pending permission request no-such");

  ASSERT_TRUE(run(respond_permission(id_, request_id, "once", sink())));
  auto decided = shown("permission_decided", 0);
  ASSERT_TRUE(decided);
  EXPECT_EQ(decided->at("requestId"), request_id);
  EXPECT_EQ(decided->at("behavior"), "allow");
  EXPECT_EQ(decided->at("label"), "Allow once");
  EXPECT_EQ(decided->at("automatic"), false);
  // The tool runs only after the answer, so the file is read once the turn has ended. Its relative
  // path lands in the work folder, the agent's cwd.
  ASSERT_TRUE(shown("turn_completed", 0));
  EXPECT_EQ(nolm::testing::read_file(home() / "work" / "card.txt"), "from the card");
  auto again = run(respond_permission(id_, request_id, "once", sink()));
  EXPECT_FALSE(again);

  send("ASK me");
  auto asked = shown("questions_asked", 0);
  ASSERT_TRUE(asked);
  ASSERT_TRUE(run(answer_questions(id_, asked->at("requestId"), {{"Which?", "B"}}, sink())));
  auto answered = shown("permission_decided", 1);
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->at("label"), "Answered");
  auto done = shown("turn_completed", 1);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->at("status"), "success");
  EXPECT_NE(nolm::testing::read_file(home() / "requests.jsonl").find("\"B\""), std::string::npos);

  // The session's log holds the lasting events in order, none of them cards.
  auto log = logged(id_);
  // Numbers must rise but may have gaps, as deltas take numbers too and are not logged.
  for (size_t i = 1; i < log.size(); ++i) EXPECT_GT(log[i].seq, log[i - 1].seq);
  run(close_session_agent(id_));
}

TEST_F(StartedClaudeTest, AnInterruptThroughTheSessionStopsTheTurn) {
  start_session();
  send("SLOW please");
  // Waits for the first piece of the answer, so the interrupt meets a turn that is under way.
  ASSERT_TRUE(shown("delta", 0));
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(run(interrupt_session(id_, sink())));
  auto done = shown("turn_completed", 0);
  ASSERT_TRUE(done);
  // An interrupted turn still gets its turn_completed, with status error. The slow answer has
  // sixteen chunks and a delay of 300 ms; at one delay each that is 4.8 seconds, so the limit of
  // four tells a stop from an answer that ran to its end.
  EXPECT_EQ(done->at("status"), "error");
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(4));
  run(close_session_agent(id_));
}

// A bot's chat: the engine gives Claude Code the in-process server, and the
// reaction lands on the user's message.
TEST_F(StartedClaudeTest, ABotChatReactsThroughTheInProcessServer) {
  add_entry(id_);
  entry_added_ = true;
  nlohmann::json bots = nlohmann::json::array({{{"id", "b1"},
                                                {"name", "Bo"},
                                                {"path", (home() / "work").string()},
                                                {"created", "2026-01-02T03:04:05.678Z"}}});
  // The bot's path is the session's folder, which makes this a bot's chat, and the file has to be
  // there before the agent starts.
  nolm::testing::write_file(home() / "bots.json", bots.dump());
  start_session();
  send("thanks!");
  auto reaction = shown("reaction", 0);
  ASSERT_TRUE(reaction) << ::testing::PrintToString(emitted("agent_event").size());
  EXPECT_EQ(reaction->at("emoji"), "\u2705");
  auto done = shown("turn_completed", 0);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->at("status"), "success");
  auto log = logged(id_);
  std::string user_id;
  bool recorded = false;
  // Keeps the id of the first user message, then checks that the reaction names it; this relies on
  // the log being in order, message before reaction.
  for (const auto& e : log) {
    auto value = records::agent_event_to_value(e)["payload"];
    if (value["type"] == "user_message" && user_id.empty()) user_id = e.id;
    if (value["type"] == "reaction") recorded = value["messageId"] == user_id;
  }
  EXPECT_TRUE(recorded);
  run(close_session_agent(id_));
}

}  // namespace
}  // namespace nolm::engine
