// grok's output reader over scripted lines: replies routed, the running
// turn's answer recognised, requests carded or refused, updates mapped in
// order, lines it cannot place recorded, and the end of grok handed over.
#include "harness/grok/output.h"

#include <gtest/gtest.h>

#include "harness/jsonl.h"
#include "runtime/piped_child.h"
#include "runtime/runtime.h"
#include "store/data_dir.h"
#include "support/temp_dir.h"

namespace nolm::grok {
namespace {

using nlohmann::json;
using nolm::testing::ScopedEnv;
using nolm::testing::TempDir;

// Plays scripted grok output through the real reader and gathers its effects, so a test is a list
// of lines and what should come of them. The fixture writes the script to a file, lets a child
// process replay it, and gives the reader hooks that append to one result object. That object also
// takes what was sent back to the child, the failures filed under NOLM_HOME and the number of
// cards still pending. Files are examined after the reader has returned and the child has been
// waited for. A turn is opened by a leading chunk whose own events are then cut from the result.
struct ReaderRun {
  std::vector<json> events;  // payloads handed to the turn's recording
  std::vector<json> shown;   // card payloads pushed to the interfaces only
  std::vector<std::string> titles;
  std::vector<std::string> steps;  // "fail_queued", "exit: <reason>"
  std::vector<json> failures;
  std::vector<json> written;  // what the reader sent grok
  size_t pending = 0;
};

// `prompt` has no effect unless `agent` is set, because the id travels on the agent that is handed
// over. `turn_open` is independent of `prompt`: with a turn open and no prompt id, a
// turn_completed update is what closes the turn.
struct ReaderSetup {
  bool agent = true;              // the conversation is open
  std::optional<int64_t> prompt;  // a turn runs under this id
  bool turn_open = false;         // its turn has begun
};

class GrokOutputTest : public ::testing::Test {
 protected:
  // GoogleTest calls this after the fixture's members are built, so NOLM_HOME already points into
  // the temporary directory when the data directory is forgotten. TearDown likewise runs before
  // those members go away.
  void SetUp() override { store::forget_data_dir_for_tests(); }
  void TearDown() override { store::forget_data_dir_for_tests(); }

  ReaderRun read(const std::vector<std::string>& lines) { return read(lines, ReaderSetup{}); }
  // Runs the reader until the scripted output is exhausted, so each run also goes through its
  // handling of the end of grok. A test that expects a turn to stay open therefore has to allow
  // for what that ending adds.
  ReaderRun read(const std::vector<std::string>& lines, ReaderSetup setup) {
    std::string script;
    // The chunk must carry session "s", the same id given to the reader below; a chunk for another
    // session would open no turn.
    if (setup.turn_open) script += chunk("begun") + "\n";
    for (const auto& l : lines) script += l + "\n";
    auto out_file = home_.path() / "out.txt";
    auto in_file = home_.path() / "in.txt";
    nolm::testing::write_file(out_file, script);
    auto child = runtime::testing::spawn_replay(rt_.executor(), out_file, in_file);
    EXPECT_TRUE(child) << child.error();
    // The client owns the child's stdin from here on, so the reader's answers travel through the
    // child and are read back from in.txt.
    auto rpc = codex::RpcClient::start(rt_.executor(), std::move(*child->take_stdin()));
    ReaderRun run;
    // Kept in a local as well, because `out` is moved into the reader and the entries are counted
    // after it returns.
    auto pending = std::make_shared<claude_code::PendingPermissions>();
    GrokOutput out{.session_id = "s",
                   .cwd = "/w",
                   .client = rpc,
                   .pending = pending,
                   .seq = std::make_shared<std::atomic<uint64_t>>(0),
                   .context_window = std::make_shared<std::atomic<uint64_t>>(500),
                   .handover = std::make_shared<AgentHandover>(),
                   .hooks = {}};
    if (setup.agent) {
      GrokAgent agent{"s", rpc};
      // Set before the agent is handed over, so the reader knows the running prompt from its first
      // line.
      agent.prompt->id = setup.prompt;
      out.handover->give(agent);
    }
    // The hooks append to `run` by reference, which works because block_on returns before `run`
    // leaves scope. The captures live in the lambda rather than in the coroutine it starts, so a
    // hook must outlive the awaitable it returned.
    out.hooks.finish_turn = [&run](records::AgentEvent e) -> asio::awaitable<void> {
      json payload = records::agent_event_to_value(e)["payload"];
      run.events.push_back(std::move(payload));
      co_return;
    };
    out.hooks.show = [&run](records::AgentEvent e) -> asio::awaitable<void> {
      run.shown.push_back(records::agent_event_to_value(e)["payload"]);
      co_return;
    };
    out.hooks.title = [&run](std::string title) -> asio::awaitable<void> {
      run.titles.push_back(std::move(title));
      co_return;
    };
    out.hooks.fail_queued = [&run]() -> asio::awaitable<void> {
      run.steps.push_back("fail_queued");
      co_return;
    };
    out.hooks.agent_exit = [&run](std::string reason) -> asio::awaitable<void> {
      run.steps.push_back("exit: " + reason);
      co_return;
    };
    ::testing::internal::CaptureStderr();
    rt_.block_on(read_grok_output(std::move(out), std::move(*child->take_stdout())));
    ::testing::internal::GetCapturedStderr();
    // Closing the input comes before the wait so that a child reading its stdin to the end can
    // exit. Reading in.txt after the exit means no answer is still on its way.
    rpc.close_input();
    (void)rt_.block_on(child->wait());
    auto written = nolm::testing::read_file(in_file);
    if (!written.empty()) run.written = harness::testing::jsonl(written);
    auto failures = home_.path() / "parse_failures.jsonl";
    if (std::filesystem::exists(failures)) {
      run.failures = harness::testing::jsonl(nolm::testing::read_file(failures));
      // Removed so that a second read in the same test would report its own failures and not these
      // again.
      std::filesystem::remove(failures);
    }
    run.pending = pending->entries.size();
    // One accepted chunk gives four events: turn_started, model_request_started and two deltas.
    // The erase relies on at least that many being present, so a change in what opens a turn must
    // change the 4 too.
    if (setup.turn_open) {
      // Drop what the opening chunk gave: the turn's start and its block.
      run.events.erase(run.events.begin(), run.events.begin() + 4);
    }
    return run;
  }
  static std::string chunk(const std::string& text, const std::string& session = "s") {
    return json{{"jsonrpc", "2.0"},
                {"method", "session/update"},
                {"params",
                 {{"sessionId", session},
                  {"update",
                   {{"sessionUpdate", "agent_message_chunk"},
                    {"content", {{"type", "text"}, {"text", text}}}}}}}}
        .dump();
  }
  // The method is a parameter because grok's updates also arrive under
  // "_x.ai/session_notification", and both names have to lead to the same mapping.
  static std::string update(const json& body, const char* method = "session/update") {
    return json{
        {"jsonrpc", "2.0"}, {"method", method}, {"params", {{"sessionId", "s"}, {"update", body}}}}
        .dump();
  }
  static std::vector<std::string> kinds(const ReaderRun& run) { return kinds(run.events); }
  static std::vector<std::string> kinds(const std::vector<json>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e["type"]);
    return out;
  }

  runtime::Runtime rt_{{.threads = 2}};
  // Declared before the environment override, whose initializer needs this path. Members are
  // destroyed in reverse, so the override ends while the directory still exists.
  TempDir home_;
  ScopedEnv nolm_home_{"NOLM_HOME", home_.path().c_str()};
};

// Seventeen lines go in and ten failures come out, in input order. The blank lines, the reply with
// a string id, the error without an id, the models/update notice and the other session's chunk
// leave no record, and the last line shows that reading went on after all of them.
TEST_F(GrokOutputTest, LinesItCannotPlaceAreRecordedAndSkipped) {
  auto run = read({"", "   \t", "not json", "{}", "[1]", "\xff\xfe{}", R"({"id":7,"result":{}})",
                   R"({"id":"7","result":{}})", R"({"error":{"code":1}})",
                   R"({"jsonrpc":"2.0","method":"_x.ai/brand_new","params":{}})",
                   R"({"jsonrpc":"2.0","id":"x","method":"odd/request"})",
                   R"({"jsonrpc":"2.0","method":"_x.ai/models/update"})",
                   update({{"sessionUpdate", "fancy_new_kind"}}),
                   update({{"sessionUpdate", "agent_message_chunk"}}),
                   update({{"sessionUpdate", "agent_message_chunk"}}, "_x.ai/session_notification"),
                   chunk("for another", "other-session"), chunk("still read")});
  std::vector<std::pair<std::string, std::string>> seen;
  for (const auto& f : run.failures) seen.emplace_back(f["stage"], f["detail"]);
  // Fatal, since the indexed checks below would run past the end of a shorter list.
  ASSERT_EQ(seen.size(), 10u) << json(run.failures).dump(1);
  EXPECT_EQ(seen[0], (std::pair<std::string, std::string>{"parse", "not a JSON-RPC message"}));
  EXPECT_EQ(seen[1].first, "parse");
  EXPECT_EQ(seen[2].first, "parse");
  EXPECT_EQ(seen[3].first, "parse");
  // The raw line is kept as valid UTF-8 so it can be stored as JSON: the bytes FF and FE each
  // become U+FFFD, while the readable "{}" stays.
  EXPECT_EQ(run.failures[3]["raw"], "\xEF\xBF\xBD\xEF\xBF\xBD{}");
  EXPECT_EQ(seen[4],
            (std::pair<std::string, std::string>{"stray_response", "no caller waiting on id 7"}));
  EXPECT_EQ(seen[5], (std::pair<std::string, std::string>{"unknown_method", "_x.ai/brand_new"}));
  // A string id makes a request a notification, which is never answered.
  EXPECT_EQ(seen[6], (std::pair<std::string, std::string>{"unknown_method", "odd/request"}));
  EXPECT_EQ(seen[7], (std::pair<std::string, std::string>{"unknown_subtype", "fancy_new_kind"}));
  EXPECT_EQ(seen[8].first, "map");
  EXPECT_EQ(seen[9].first, "map");
  EXPECT_TRUE(run.written.empty());
  // These four events come from "still read" alone. Neither the chunks without content nor the one
  // for the other session opened a turn.
  EXPECT_EQ(kinds(run),
            (std::vector<std::string>{"turn_started", "model_request_started", "delta", "delta"}));
  EXPECT_EQ(run.events[3]["text"], "still read");
  // No turn was waiting on a prompt: only the queue and the exit.
  EXPECT_EQ(run.steps, (std::vector<std::string>{"fail_queued",
                                                 "exit: Grok stopped before the turn finished"}));
}

// Ids 1 and 4 become cards and wait for a user, so nothing is written for them yet. Ids 2, 3 and 5
// cannot be carded and are answered at once, which keeps grok from waiting on them.
TEST_F(GrokOutputTest, RequestsAreCardedOrRefusedAndAlwaysAnswered) {
  auto run = read({
      R"({"jsonrpc":"2.0","id":1,"method":"session/request_permission","params":{"toolCall":{"toolCallId":"t"},"options":[]}})",
      R"({"jsonrpc":"2.0","id":2,"method":"session/request_permission","params":5})",
      R"({"jsonrpc":"2.0","id":3,"method":"_x.ai/exit_plan_mode","params":{"planContent":7}})",
      R"({"jsonrpc":"2.0","id":4,"method":"_x.ai/ask_user_question","params":{"questions":[{"question":"Q?"}]}})",
      R"({"jsonrpc":"2.0","id":5,"method":"fs/read_text_file","params":{}})",
  });
  // The cards are pushed, not handed to the turn's recording.
  EXPECT_EQ(kinds(run.shown),
            (std::vector<std::string>{"permission_requested", "questions_asked"}));
  EXPECT_EQ(kinds(run), std::vector<std::string>{});
  EXPECT_EQ(run.pending, 2u);
  // The request offered no choices, so the card has just the added one for denying.
  EXPECT_EQ(run.shown[0]["options"][0]["id"], "grok-cancelled");
  ASSERT_EQ(run.written.size(), 3u);
  // Unreadable permission params get a "cancelled" result, not an error, so grok receives an
  // ordinary permission outcome. The unreadable plan and the unsupported method get the JSON-RPC
  // error instead.
  EXPECT_EQ(
      run.written[0],
      (json{{"jsonrpc", "2.0"}, {"id", 2}, {"result", {{"outcome", {{"outcome", "cancelled"}}}}}}));
  const json refusal = {{"code", -32601},
                        {"message", "This client cannot answer that request yet."}};
  EXPECT_EQ(run.written[1]["id"], 3);
  EXPECT_EQ(run.written[1]["error"], refusal);
  EXPECT_EQ(run.written[2]["id"], 5);
  EXPECT_EQ(run.written[2]["error"], refusal);
  // One record for each of the three refusals; the two carded requests add none.
  ASSERT_EQ(run.failures.size(), 3u);
  for (const auto& f : run.failures) EXPECT_EQ(f["stage"], "unsupported_request");
  EXPECT_EQ(run.failures[2]["detail"], "fs/read_text_file");
}

// With prompt 9 running, the update's "end_turn" must not close the turn, or the reason reported
// would be that one and not the "max_tokens" of the answer.
TEST_F(GrokOutputTest, TheRunningPromptsAnswerEndsTheTurn) {
  // A turn_completed update waits for the prompt's own answer.
  auto run = read({update({{"sessionUpdate", "turn_completed"}, {"stop_reason", "end_turn"}}),
                   R"({"jsonrpc":"2.0","id":9,"result":{"stopReason":"max_tokens"}})",
                   R"({"jsonrpc":"2.0","id":9,"result":{}})"},
                  {.agent = true, .prompt = 9, .turn_open = true});
  // The open text block is finished first, by a delta and the full assistant_text, and then the
  // turn completes. The opening events were already cut away by the fixture.
  EXPECT_EQ(kinds(run), (std::vector<std::string>{"delta", "assistant_text", "turn_completed"}));
  EXPECT_EQ(run.events[2]["stopReason"], "max_tokens");
  // Null although the reader was given a context window of 500, as this answer brings no usage
  // figures with it.
  EXPECT_EQ(run.events[2]["usage"]["contextWindow"], nullptr);
  // Matched once: the second answer is an ordinary reply nobody waits for.
  ASSERT_EQ(run.failures.size(), 1u);
  EXPECT_EQ(run.failures[0]["detail"], "no caller waiting on id 9");
}

// No prompt id means no answer will come, so the update itself has to end the turn. The second
// update finds no open turn and adds no event, which is why "again" appears nowhere.
TEST_F(GrokOutputTest, ATurnCompletedUpdateClosesATurnWithoutAPrompt) {
  auto run = read({update({{"sessionUpdate", "turn_completed"}, {"stop_reason", "end_turn"}}),
                   update({{"sessionUpdate", "turn_completed"}, {"stop_reason", "again"}})},
                  {.agent = true, .prompt = std::nullopt, .turn_open = true});
  EXPECT_EQ(kinds(run), (std::vector<std::string>{"delta", "assistant_text", "turn_completed"}));
  EXPECT_EQ(run.events[2]["stopReason"], "end_turn");
}

// The script is empty apart from the opening chunk, so prompt 4 is still unanswered when the
// output ends. The reader has to close the text block and make up an error completion itself.
TEST_F(GrokOutputTest, TheEndOfOutputMidTurnFailsTheTurnAfterTheQueue) {
  auto run = read({}, {.agent = true, .prompt = 4, .turn_open = true});
  EXPECT_EQ(run.steps, (std::vector<std::string>{"fail_queued",
                                                 "exit: Grok stopped before the turn finished"}));
  ASSERT_EQ(kinds(run), (std::vector<std::string>{"delta", "assistant_text", "turn_completed"}));
  EXPECT_EQ(run.events[2]["finalText"], "Grok exited before finishing this turn.");
  EXPECT_EQ(run.events[2]["status"], "error");
}

// Without an agent the early chunk is dropped, while a title and a plan card still get through.
// The info update without a title must not produce an empty one.
TEST_F(GrokOutputTest, BeforeTheConversationOpensOnlyTitlesAndCardsCount) {
  auto run =
      read({chunk("early"), update({{"sessionUpdate", "session_info_update"}, {"title", "Named"}}),
            update({{"sessionUpdate", "session_info_update"}}),
            R"({"jsonrpc":"2.0","id":1,"method":"_x.ai/exit_plan_mode","params":{}})"},
           {.agent = false});
  EXPECT_EQ(kinds(run.shown), (std::vector<std::string>{"permission_requested"}));
  EXPECT_EQ(kinds(run), std::vector<std::string>{});
  EXPECT_EQ(run.titles, (std::vector<std::string>{"Named"}));
  // No "fail_queued" here, unlike the runs with an open conversation: just the exit is reported.
  EXPECT_EQ(run.steps, (std::vector<std::string>{"exit: Grok stopped before the turn finished"}));
}

}  // namespace
}  // namespace nolm::grok
