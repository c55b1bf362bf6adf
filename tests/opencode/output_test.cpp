// The OpenCode output reader over scripted lines: the prompt's answer ends
// the turn, requests become cards or are refused, updates are mapped or
// dropped, quiet ends a reopened turn, and the end of the output closes all.

#include "harness/opencode/output.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <fstream>

#include "harness/harness.h"
#include "harness/opencode/commands.h"
#include "harness/rpc.h"
#include "runtime/piped_child.h"
#include "runtime/runtime.h"
#include "runtime/support.h"
#include "store/data_dir.h"
#include "support/temp_dir.h"

namespace nolm::opencode {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

runtime::ChildProcess spawn_cat(runtime::Runtime& rt) {
  auto child = runtime::testing::spawn_cat(rt.executor());
  EXPECT_TRUE(child) << child.error();
  return std::move(*child);
}

// OpenCode's output is what the test writes into one `cat`; what the
// reader's client sends comes out of another.
class ReaderTest : public ::testing::Test {
 protected:
  // Members are initialised before this body runs, so NOLM_HOME already names the temporary folder
  // when the remembered data folder is forgotten. The resets come before the reader starts, so
  // that nothing kept from an earlier test reaches it.
  ReaderTest() {
    store::forget_data_dir_for_tests();
    harness::forget_reported_parse_failures_for_tests();
    forget_opencode_commands_for_tests();
    agent_out_.emplace(spawn_cat(rt_));
    answers_.emplace(spawn_cat(rt_));
    to_reader_.emplace(
        harness::spawn_stdin_writer(rt_.executor(), std::move(*agent_out_->take_stdin())));
    answer_lines_.emplace(std::move(*answers_->take_stdout()));
    client_.emplace(codex::RpcClient::start(rt_.executor(), std::move(*answers_->take_stdin())));
    // "s1" is Nolm's own id for the session, while the agent's updates carry "ses_1". The quiet
    // limit of 300 ms keeps the test that waits for quiet short.
    OpenCodeOutput out{.session_id = "s1",
                       .cwd = "/work",
                       .client = *client_,
                       .session = handoff_,
                       .pending = pending_,
                       .seq = std::make_shared<std::atomic<uint64_t>>(0),
                       .sink = nullptr,
                       .hooks = {},
                       .quiet_limit = 300ms};
    // The hooks hold their own reference to the record. The reader may still be running while the
    // fixture's members are destroyed, and seen_ goes first.
    auto seen = seen_;
    // The tests find a turn's events, from turn_started to turn_completed, in this list, and this
    // hook is the only one that adds to it.
    out.hooks.finish_turn = [seen](records::AgentEvent event) -> boost::asio::awaitable<void> {
      std::lock_guard guard(seen->lock);
      seen->events.push_back(records::agent_event_to_value(event)["payload"]);
      co_return;
    };
    out.hooks.show_card =
        [seen](records::AgentEventPayload payload) -> boost::asio::awaitable<void> {
      // The hook gets a bare payload, so it is wrapped in an event just to be turned into JSON.
      // The sequence number 0 has no meaning here, as only the payload is kept.
      auto event = records::new_agent_event("s1", records::HarnessKind::Kind::OpenCode, 0,
                                            std::nullopt, std::nullopt, std::move(payload));
      std::lock_guard guard(seen->lock);
      seen->cards.push_back(records::agent_event_to_value(event)["payload"]);
      co_return;
    };
    out.hooks.agent_exit = [seen](std::string reason) -> boost::asio::awaitable<void> {
      std::lock_guard guard(seen->lock);
      seen->exit = std::move(reason);
      co_return;
    };
    // The reader starts before any session is handed over, which lets a test send lines ahead of
    // open_session(). An exception leaving the reader is dropped by the handler, so a test would
    // notice it only as a wait that runs out.
    asio::co_spawn(rt_.executor(),
                   read_opencode_output(std::move(out), std::move(*agent_out_->take_stdout())),
                   [](std::exception_ptr) {});
  }
  ~ReaderTest() override {
    store::forget_data_dir_for_tests();
    forget_opencode_commands_for_tests();
  }

  // The session as the start hands it over; its prompt id is 100.
  void open_session() {
    // Updates count as this session's only when they carry "ses_1". The test keeps its own copy,
    // which shares the prompt slot with the reader, so a later change of the id is seen on both
    // sides.
    session_.emplace(OpenCodeSession{.agent_session_id = "ses_1",
                                     .client = *client_,
                                     .prompt = std::make_shared<PromptSlot>(),
                                     .steering = false});
    {
      std::lock_guard guard(session_->prompt->lock);
      session_->prompt->id = 100;
    }
    // Sent only after the id is in the slot, or the reader could meet the answer to prompt 100
    // without knowing that it ends the turn.
    handoff_->send(*session_);
  }
  // One line; the test's line breaks are only for reading.
  void say(std::string line) {
    // The reader takes one message per line, so a line break left in would split a message into
    // two broken ones.
    std::erase(line, '\n');
    ASSERT_TRUE(to_reader_->send(line));
  }
  // The arguments are pasted in without JSON escaping, so they must hold no quotes, backslashes or
  // control characters.
  static std::string chunk(const std::string& session, const std::string& text) {
    return R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":")" + session +
           R"(","update":{"sessionUpdate":"agent_message_chunk","messageId":"m","content":{"type":"text","text":")" +
           text + R"("}}}})";
  }
  // Returns a copy made under the lock, because the hooks may add events from a runtime thread
  // while the test compares.
  std::vector<std::string> types() {
    std::lock_guard guard(seen_->lock);
    std::vector<std::string> out;
    for (const auto& e : seen_->events) out.push_back(e["type"]);
    return out;
  }
  // Needs at least one event, as back() on an empty vector is undefined. Wait with types_reach()
  // first.
  json last_event() {
    std::lock_guard guard(seen_->lock);
    return seen_->events.back();
  }
  // True as soon as there are n events or more, so it does not prove that no others follow. A test
  // that needs the exact list compares types() afterwards.
  bool types_reach(size_t n, std::chrono::milliseconds limit = 5s) {
    return runtime::testing::eventually([&] { return types().size() >= n; }, limit);
  }
  std::vector<json> cards() {
    std::lock_guard guard(seen_->lock);
    return seen_->cards;
  }
  // Reads the log file afresh on each call, which is what lets failures_reach() poll it. A file
  // that does not exist yet gives an empty list, since getline fails at once.
  std::vector<json> failures() {
    std::vector<json> out;
    std::ifstream in(home_.path() / "parse_failures.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }
  bool failures_reach(size_t n) {
    return runtime::testing::eventually([&] { return failures().size() >= n; }, 5s);
  }
  // Blocks until the client has written a line, with no time limit, so call it only where an
  // answer is due. A failed read and the end of the output both give an empty string, which then
  // fails the caller's comparison.
  std::string answer() {
    auto line = rt_.block_on(answer_lines_->read_line());
    return line && *line ? **line : std::string();
  }
  // Dropping the writer and then the child ends the output that the reader follows. The reason
  // given to agent_exit shows that the reader has noticed. to_reader_ is empty afterwards, so
  // say() must not be called again.
  void end_output() {
    to_reader_.reset();
    agent_out_.reset();
    ASSERT_TRUE(runtime::testing::eventually(
        [&] {
          std::lock_guard guard(seen_->lock);
          return seen_->exit.has_value();
        },
        5s));
  }

  // Written by the hooks and read by the test thread, with the one lock covering all three values.
  // exit stays unset until agent_exit runs.
  struct Seen {
    std::mutex lock;
    std::vector<json> events;
    std::vector<json> cards;
    std::optional<std::string> exit;
  };
  // The order of the members matters: the folder must exist before env_ takes its path, and the
  // runtime must come before the children, pipes and client built on its executor, so that it is
  // destroyed after them.
  nolm::testing::TempDir home_;
  nolm::testing::ScopedEnv env_{"NOLM_HOME", home_.path().c_str()};
  runtime::Runtime rt_{{.threads = 2}};
  // These are optional because the constructor body fills them step by step, and because
  // end_output() has to drop some of them before the fixture ends.
  std::optional<runtime::ChildProcess> agent_out_, answers_;
  std::optional<harness::LineSender> to_reader_;
  std::optional<runtime::PipeReader> answer_lines_;
  std::optional<codex::RpcClient> client_;
  std::shared_ptr<claude_code::PendingPermissions> pending_ =
      std::make_shared<claude_code::PendingPermissions>();
  std::shared_ptr<SessionHandoff> handoff_ = std::make_shared<SessionHandoff>();
  std::optional<OpenCodeSession> session_;
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
};

TEST_F(ReaderTest, LinesAreAnsweredLoggedMappedOrDroppedByTheirClass) {
  // Before the session is open: updates are dropped, but a command list is kept.
  say(chunk("ses_1", "early"));
  // The list is stored under the reader's folder, /work, even though it names a session, ses_x,
  // that is never opened.
  say(R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"ses_x","update":{"sessionUpdate":"available_commands_update","availableCommands":[{"name":"review","description":"Review the code. Then report."}]}}})");
  say(R"({"jsonrpc":"2.0","id":5,"method":"fs/read_text_file","params":{}})");
  EXPECT_EQ(
      answer(),
      R"({"error":{"code":-32601,"message":"This client cannot answer that request yet."},"id":5,"jsonrpc":"2.0"})");
  // No polling is needed: request 5 was sent after the command list and its answer has been read,
  // so the list has been handled by now.
  auto stored = cached_opencode_commands("/work");
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)[0].name, "review");
  // Only the first sentence of the description is kept.
  EXPECT_EQ((*stored)[0].description, "Review the code.");

  open_session();
  say("   ");
  say("hello");
  // The byte \xff is never valid in UTF-8. The line must be logged and passed over without
  // stopping the reader.
  say("{\"jsonrpc\":\"2.0\",\"method\":\"session/update\",\"params\":\"\xff\"}");
  say(R"({"jsonrpc":"2.0","method":"no/such","params":{}})");
  say(R"({"jsonrpc":"2.0","id":41,"result":{}})");   // nobody waits
  say(R"({"jsonrpc":"2.0","id":1.0,"result":{}})");  // no usable id: dropped
  // Without an id there is nobody to answer, so this is treated as an unknown method and makes no
  // card.
  say(R"({"jsonrpc":"2.0","method":"session/request_permission","params":{}})");  // no id
  say(R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"ses_1","update":{}}})");
  say(R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"ses_1","update":{"sessionUpdate":"brand_new"}}})");
  // An update for another session is dropped without an event or a log entry.
  say(chunk("ses_other", "not ours"));
  // Refused with wording of its own and, unlike the read request above, not logged.
  say(R"({"jsonrpc":"2.0","id":6,"method":"fs/write_text_file","params":{"path":"/a","content":"x"}})");
  EXPECT_EQ(
      answer(),
      R"({"error":{"code":-32601,"message":"Nolm does not write files for the agent."},"id":6,"jsonrpc":"2.0"})");
  say(chunk("ses_1", "Hi"));
  // An older prompt's answer is not this turn's end.
  say(R"({"jsonrpc":"2.0","id":99,"result":{"stopReason":"end_turn"}})");
  // The id matches the one in the prompt slot, so this answer ends the turn, and its usage travels
  // with turn_completed.
  say(R"({"jsonrpc":"2.0","id":100,"result":{"stopReason":"end_turn","usage":{"inputTokens":3}}})");
  ASSERT_TRUE(types_reach(7));
  // The single chunk "Hi" and the answer account for all seven events. The exact comparison also
  // shows that "early", "not ours" and the malformed lines added none.
  EXPECT_EQ(types(),
            (std::vector<std::string>{"turn_started", "model_request_started", "delta", "delta",
                                      "delta", "assistant_text", "turn_completed"}));
  EXPECT_EQ(last_event()["usage"]["inputTokens"], 3);

  // The log is a file of its own, so having all the events does not mean that all its lines are
  // written yet.
  ASSERT_TRUE(failures_reach(9));
  using Logged = std::pair<std::string, std::string>;
  std::vector<Logged> logged;
  for (const auto& f : failures()) logged.emplace_back(f["stage"], f["detail"]);
  // Entries follow the order of the lines sent. The count matters as much as the contents: the
  // blank line, the id 1.0, the other session's chunk and the refused write must leave no entry.
  ASSERT_EQ(logged.size(), 9u);
  EXPECT_EQ(logged[0], Logged("unsupported_request", "fs/read_text_file"));
  EXPECT_EQ(logged[1], Logged("parse", "not a JSON-RPC message"));
  EXPECT_EQ(logged[2], Logged("parse", "not a JSON-RPC message"));  // not UTF-8, skipped
  EXPECT_EQ(logged[3], Logged("unknown_method", "no/such"));
  EXPECT_EQ(logged[4], Logged("stray_response", "no caller waiting on id 41"));
  EXPECT_EQ(logged[5], Logged("unknown_method", "session/request_permission"));
  EXPECT_EQ(logged[6].first, "map");
  EXPECT_EQ(logged[7], Logged("unknown_subtype", "brand_new"));
  EXPECT_EQ(logged[8], Logged("stray_response", "no caller waiting on id 99"));
  // The bad byte is stored as U+FFFD, whose three bytes are ef bf bd, so that the log line is
  // itself valid JSON.
  EXPECT_EQ(failures()[2]["raw"],
            "{\"jsonrpc\":\"2.0\",\"method\":\"session/update\",\"params\":\"\xef\xbf\xbd\"}");
  end_output();
  EXPECT_EQ(seen_->exit, "OpenCode stopped before the turn finished");
}

TEST_F(ReaderTest, PermissionAndQuestionRequestsBecomeCardsOrAreCancelled) {
  open_session();
  // The call starts without any input, and the next update supplies the path. The reader has to
  // remember it by toolCallId, because the permission request for c1 brings an empty rawInput.
  say(R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"ses_1","update":{"sessionUpdate":"tool_call","toolCallId":"c1","title":"write","kind":"edit"}}})");
  say(R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"ses_1","update":{"sessionUpdate":"tool_call_update","toolCallId":"c1","status":"in_progress","rawInput":{"filePath":"/w/a.txt"}}}})");
  // The id 0 is a valid request id and must not be taken for a missing one.
  say(R"({"jsonrpc":"2.0","id":0,"method":"session/request_permission","params":{"sessionId":"ses_1",
      "toolCall":{"toolCallId":"c1","title":"a.txt","kind":"edit","rawInput":{},"_meta":{"opencode/child-session":{"title":"Fix tests"}}},
      "options":[{"optionId":"once","kind":"allow_once","name":"Allow once"},{"optionId":"reject","kind":"reject_once","name":"Reject"}]}})");
  // The only option lacks an optionId, so no choice could be sent back and the request is
  // cancelled at once. An empty options list is a different case and does become a card, as the
  // quiet test shows.
  say(R"({"jsonrpc":"2.0","id":1,"method":"session/request_permission","params":{"toolCall":{"toolCallId":"c2"},"options":[{"name":"no id"}]}})");
  EXPECT_EQ(answer(), R"({"id":1,"jsonrpc":"2.0","result":{"outcome":{"outcome":"cancelled"}}})");
  say(R"({"jsonrpc":"2.0","id":2,"method":"elicitation/create","params":{"toolCallId":"c3","requestedSchema":{"properties":{"q":{"type":"string","title":"Name"}}}}})");
  // A boolean property cannot be drawn as a question. The refusal has the form's own shape,
  // "action":"cancel", not the nested outcome used for permissions.
  say(R"({"jsonrpc":"2.0","id":3,"method":"elicitation/create","params":{"requestedSchema":{"properties":{"q":{"type":"boolean","title":"Ok?"}}}}})");
  EXPECT_EQ(answer(), R"({"id":3,"jsonrpc":"2.0","result":{"action":"cancel"}})");
  ASSERT_TRUE(runtime::testing::eventually([&] { return cards().size() == 2; }, 5s));

  auto permission = cards()[0];
  EXPECT_EQ(permission["type"], "permission_requested");
  EXPECT_EQ(permission["toolUseId"], "c1");
  EXPECT_EQ(permission["toolName"], "edit");
  EXPECT_EQ(permission["title"], "a.txt");
  // The child session's title in _meta marks the request as coming from a subagent.
  EXPECT_EQ(permission["description"], "Subagent \u00b7 Fix tests");
  // The empty raw input gives way to what the call started with.
  EXPECT_EQ(permission["input"], json::parse(R"({"file_path":"/w/a.txt"})"));
  EXPECT_EQ(permission["blockedPath"], "/w/a.txt");
  ASSERT_EQ(permission["options"].size(), 2u);
  auto question = cards()[1];
  EXPECT_EQ(question["type"], "questions_asked");
  EXPECT_EQ(question["toolUseId"], "c3");
  EXPECT_EQ(question["questions"][0]["question"], "Name");

  std::lock_guard guard(pending_->mutex);
  // Only the two requests shown as cards wait for a user. The two cancelled ones were answered
  // already and must leave nothing behind.
  ASSERT_EQ(pending_->entries.size(), 2u);
  const auto& entry = pending_->entries.at(permission["requestId"]);
  // The agent's own request id is kept with the entry, separate from the card's requestId, which
  // is the key here.
  EXPECT_EQ(entry.reply_ref, json(0));
  // The option id "once" gets the prefix "opencode-" as its key, while the stored decision holds
  // the agent's plain id.
  EXPECT_EQ(entry.options.at("opencode-once").decision,
            json::parse(R"({"outcome":{"optionId":"once","outcome":"selected"}})"));
  const auto& asked = pending_->entries.at(question["requestId"]);
  EXPECT_EQ(asked.tool_name, "question");
  EXPECT_EQ(asked.form["Name"]["key"], "q");
}

TEST_F(ReaderTest, QuietEndsAReopenedTurnUnlessACardIsOpen) {
  open_session();
  say(R"({"jsonrpc":"2.0","id":100,"result":{"stopReason":"end_turn"}})");
  // The answer alone makes one event, as no text came before it.
  ASSERT_TRUE(types_reach(1));
  // Text after the answer opens a turn again; quiet closes it.
  say(chunk("ses_1", "late"));
  // One event from before plus the seven of a one-chunk turn make eight. The last can only come
  // from the quiet limit, because no second answer is sent.
  ASSERT_TRUE(types_reach(8, 3s));
  EXPECT_EQ(types().back(), "turn_completed");
  EXPECT_EQ(last_event()["stopReason"], "end_turn");

  // With a card open the turn stays open however long it is quiet.
  say(chunk("ses_1", "again"));
  say(R"({"jsonrpc":"2.0","id":7,"method":"session/request_permission","params":{"toolCall":{"toolCallId":"c"},"options":[]}})");
  ASSERT_TRUE(runtime::testing::eventually([&] { return cards().size() == 1; }, 5s));
  // That nothing happens cannot be polled for, so the test sleeps for more than three times the
  // 300 ms limit.
  std::this_thread::sleep_for(1s);
  EXPECT_NE(types().back(), "turn_completed");
}

TEST_F(ReaderTest, AnErrorAnswerOrTheEndOfTheOutputEndsTheTurn) {
  open_session();
  say(chunk("ses_1", "working"));
  // The error carries no message, so the turn ends with a fixed text.
  say(R"({"jsonrpc":"2.0","id":100,"error":{"code":-32603}})");
  ASSERT_TRUE(types_reach(7));
  EXPECT_EQ(last_event()["finalText"], "OpenCode could not run this prompt");
  EXPECT_EQ(last_event()["status"], "error");

  {
    std::lock_guard guard(session_->prompt->lock);
    // The slot is shared with the reader, so this makes 101 the prompt in flight without a second
    // handover.
    session_->prompt->id = 101;  // the next prompt, still running when OpenCode exits
  }
  say(chunk("ses_1", "more"));
  // Seven events belong to the failed turn, and four more show that the new one is open with its
  // text under way before the output ends.
  ASSERT_TRUE(types_reach(11));
  end_output();
  EXPECT_EQ(last_event()["finalText"], "OpenCode exited before finishing this turn.");
  EXPECT_EQ(seen_->exit, "OpenCode stopped before the turn finished");
}

// The session is handed over once its prompt is out; an agent that then says
// nothing (waiting on the model) and is killed still ends that turn failed.
TEST_F(ReaderTest, APromptInFlightEndsFailedWhenNoLineCameAfterTheSessionOpened) {
  open_session();
  end_output();
  // With no chunk there was no turn_started, so the closing event is the first one. The reader
  // must learn of the prompt from the handed-over session alone, since no line arrives to make it
  // look.
  ASSERT_TRUE(types_reach(1));
  EXPECT_EQ(types().back(), "turn_completed");
  EXPECT_EQ(last_event()["status"], "error");
  EXPECT_EQ(last_event()["finalText"], "OpenCode exited before finishing this turn.");
}

}  // namespace
}  // namespace nolm::opencode
