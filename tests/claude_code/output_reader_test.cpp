// The output reader over lines the real program would never print: every
// kind of bad line is logged and reading goes on, control requests that
// cannot be read or served are refused at once, an unreadable result still
// ends the turn, and bytes that are not UTF-8 do not end the stream.

#include <gtest/gtest.h>

#include "claude_peer.h"
#include "harness/claude_code/process.h"
#include "harness/program_run.h"

namespace nolm::claude_code {
namespace {

using nlohmann::json;
using testing::run;

// Raw bytes are piped through a real cat process into read_claude_output, and everything the
// reader does with them is collected here. Its hooks record the answers it sends, the events that
// end a turn and the exit reason, while the failures are read back from the log file it leaves in
// a temporary data folder. The tests then compare the four lists with what each input line should
// have caused. The lossy UTF-8 conversion behind the logged text is also tested by itself.
struct Read {
  std::vector<records::AgentEvent> events;
  std::vector<std::string> sent;
  std::optional<std::string> exit_reason;
  std::vector<json> failures;
};

// Feeds `text` to the reader as the agent's standard output.
Read read_lines(const std::string& text, bool turn_sent) {
  testing::TempDir dir;
  testing::ScopedEnv data("NOLM_HOME", (dir / "data").c_str());
  // This has to follow the change of NOLM_HOME, or the log would go to a folder remembered from
  // before.
  store::forget_data_dir_for_tests();
  std::filesystem::create_directories(dir / "data");
  nolm::testing::write_file(dir / "lines", text);
  runtime::Command cat;
  cat.argv = {"cat", (dir / "lines").string()};
  cat.env = runtime::Environment::current();
  cat.std_out = runtime::Stdio::piped();
  auto child = runtime::ChildProcess::spawn(runtime::Runtime::global().executor(), cat);
  // ASSERT_TRUE cannot be used here, as it returns without a value and this function returns a
  // Read.
  EXPECT_TRUE(child);
  // The hooks share ownership of the result, because output, and the hooks with it, is moved into
  // the reader below.
  auto out = std::make_shared<Read>();
  ClaudeOutput output;
  output.session_id = "s";
  output.folder = dir.path().string();
  output.seq = std::make_shared<std::atomic<uint64_t>>(0);
  output.pending_permissions = std::make_shared<PendingPermissions>();
  // The line is taken by value so that the coroutine holds its own copy. The captured pointer
  // stays in the lambda object, which therefore has to outlive the awaited call.
  output.hooks.send = [out](std::string line) -> boost::asio::awaitable<Result<>> {
    out->sent.push_back(std::move(line));
    co_return Result<>();
  };
  output.hooks.finish_turn = [out](records::AgentEvent event) -> boost::asio::awaitable<void> {
    out->events.push_back(std::move(event));
    co_return;
  };
  output.hooks.turn_sent = [turn_sent]() -> boost::asio::awaitable<bool> { co_return turn_sent; };
  output.hooks.agent_exit = [out](std::string reason) -> boost::asio::awaitable<void> {
    out->exit_reason = std::move(reason);
    co_return;
  };
  // The stream ends when cat has printed the file, which is what lets the reader finish.
  run(read_claude_output(std::move(output), std::move(*child->take_stdout())));
  std::istringstream in(nolm::testing::read_file(dir / "data" / "parse_failures.jsonl"));
  for (std::string line; std::getline(in, line);) out->failures.push_back(json::parse(line));
  // Forgotten again while the temporary folder still exists, so that a later test does not write
  // to its path after it is gone.
  store::forget_data_dir_for_tests();
  return std::move(*out);
}

// The lines are compared as text. nlohmann's json sorts object keys, hence request_id, response,
// subtype. The id and message are pasted in unescaped, so they must hold no quotes or backslashes.
std::string deny(const std::string& id, const std::string& message) {
  return R"({"response":{"request_id":")" + id + R"(","response":{"behavior":"deny","message":")" +
         message + R"("},"subtype":"success"},"type":"control_response"})";
}

TEST(OutputReaderTest, BadLinesAreLoggedRefusedOrStoodInAndReadingGoesOn) {
  // Neither 0xff nor 0xfe can occur in UTF-8, and each is logged as its own U+FFFD.
  const std::string bad_utf8 = "{\"type\":\"assistant\",\"x\":\"\xff\xfe\"}";
  // The expected failures refer to these lines by index, so a new line belongs at the end or the
  // indexes below must move with it.
  const std::vector<std::string> lines = {
      "",
      "   ",
      "not json",
      R"({"type":"control_request","request_id":"r1","request":{"subtype":"can_use_tool","input":{},"tool_use_id":"t"}})",
      R"({"type":"control_request","request":{"subtype":"can_use_tool","input":{},"tool_use_id":"t"}})",
      R"({"type":"control_request","request_id":"r2","request":{"subtype":"rewind_files"}})",
      R"({"type":"system","subtype":"brand_new","session_id":"x"})",
      R"({"type":"mystery"})",
      bad_utf8,
      R"({"type":"control_request","request_id":"r3","request":{"subtype":"mcp_message","server_name":"nolm","message":{"jsonrpc":"2.0","id":null,"method":"tools/call","params":{"name":"react","arguments":{"emoji":"like"}}}}})",
      R"({"type":"result","subtype":"success","is_error":false,"result":"late","session_id":"x","origin":{"kind":"task-notification"}})",
      R"({"type":"result","subtype":"success","is_error":"yes"})",
  };
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  auto read = read_lines(text, true);

  // Only the start of detail is compared, which leaves the rest of the wording free to change. The
  // raw line has to match in full.
  struct Failure {
    std::string stage;
    std::string detail_start;
    std::string raw;
  };
  const std::vector<Failure> expected = {
      {"parse", "", lines[2]},
      {"unsupported_request", "missing field `tool_name`", lines[3]},
      {"parse", "missing field `tool_name`", lines[4]},
      {"unsupported_request", "unanswerable", lines[5]},
      {"unknown_subtype", "unmodeled system subtype", lines[6]},
      {"unknown_subtype", "unmodeled line type", lines[7]},
      {"parse", "stream did not contain valid UTF-8",
       "{\"type\":\"assistant\",\"x\":\"\uFFFD\uFFFD\"}"},
      {"parse", "invalid type", lines[11]},
  };
  // Eight of the twelve lines are logged. The first two, the react call and the task-notification
  // result leave no record. The assert also keeps the indexes in the loop within range.
  ASSERT_EQ(read.failures.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(read.failures[i]["stage"], expected[i].stage) << i;
    EXPECT_TRUE(read.failures[i]["detail"].get<std::string>().starts_with(expected[i].detail_start))
        << i << ": " << read.failures[i]["detail"];
    EXPECT_EQ(read.failures[i]["raw"], expected[i].raw) << i;
    // The id comes from the reader's own session, not from the "x" that some of the lines carry.
    EXPECT_EQ(read.failures[i]["sessionId"], "s");
  }

  // The can_use_tool request without a request_id is logged but gets no answer, since there is no
  // id to address one to.
  ASSERT_EQ(read.sent.size(), 3u);
  EXPECT_EQ(read.sent[0], deny("r1", "This client could not read that request."));
  EXPECT_EQ(read.sent[1], deny("r2", "This client cannot answer that request."));
  // A react call without an id is a notification, not a reaction.
  EXPECT_EQ(
      read.sent[2],
      R"({"response":{"request_id":"r3","response":{"mcp_response":{"id":null,"jsonrpc":"2.0","result":{}}},"subtype":"success"},"type":"control_response"})");

  // The task-notification result was dropped while the turn was open; the
  // unreadable result stood in as the end of the turn.
  ASSERT_EQ(read.events.size(), 1u);
  auto done = records::agent_event_to_value(read.events[0])["payload"];
  EXPECT_EQ(done["type"], "turn_completed");
  EXPECT_EQ(done["status"], "error");
  // The end of the output is reported as an exit only after all the lines have been handled.
  EXPECT_EQ(read.exit_reason, std::string(kClaudeStopped));
}

// This is the same result line that is dropped above. Only the answer of turn_sent differs, and
// now its text reaches the event.
TEST(OutputReaderTest, ATaskNotificationResultWithNoTurnSentIsMapped) {
  auto read = read_lines(
      R"({"type":"result","subtype":"success","is_error":false,"result":"late","session_id":"x","origin":{"kind":"task-notification"}})"
      "\n",
      false);
  ASSERT_EQ(read.events.size(), 1u);
  EXPECT_EQ(records::agent_event_to_value(read.events[0])["payload"]["finalText"], "late");
  EXPECT_TRUE(read.failures.empty());
}

TEST(OutputReaderTest, LossyTextKeepsGoodSequences) {
  EXPECT_EQ(harness::utf8_lossy("a\xc3\xa9z"), "a\xc3\xa9z");
  // 0xc3 opens a two-byte sequence that z cannot complete, so only the opening byte is replaced
  // and z is kept.
  EXPECT_EQ(harness::utf8_lossy("a\xc3z"), "a\uFFFDz");
  // These bytes would encode the surrogate U+D800, which UTF-8 forbids, so each of the three is
  // replaced separately.
  EXPECT_EQ(harness::utf8_lossy("\xed\xa0\x80"), "\uFFFD\uFFFD\uFFFD");
  EXPECT_EQ(harness::utf8_lossy("\xf0\x9f\x91\x8d!"), "\U0001F44D!");
}

}  // namespace
}  // namespace nolm::claude_code
