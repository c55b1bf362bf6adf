// pi's output reader over scripted lines: events handed on in order, lines
// it cannot place recorded, dialogs carded, and the end of pi handed over.
#include "harness/pi/output.h"

#include <gtest/gtest.h>

#include "harness/jsonl.h"
#include "runtime/piped_child.h"
#include "runtime/runtime.h"
#include "store/data_dir.h"
#include "support/temp_dir.h"

namespace nolm::pi {
namespace {

using nolm::testing::ScopedEnv;
using nolm::testing::TempDir;

// Gathers all that one run of the reader leaves behind, so a test can check each outlet by itself.
// PiOutputTest::read() plays scripted lines through a child process, lets the reader run until
// that output ends, and fills this from the hooks, the desk, the failure file and the child's
// input.
struct ReaderRun {
  // Fed from two sides, the finish_turn hook and the desk's callback, in order of arrival.
  std::vector<records::AgentEvent> events;
  std::vector<std::string> exits;
  std::vector<nlohmann::json> failures;
  std::string written;  // what the reader sent pi
};

// Points NOLM_HOME at a temporary folder, where the reader's failure records land.
class PiOutputTest : public ::testing::Test {
 protected:
  // Members are built before SetUp, so NOLM_HOME is already set when the data folder is next
  // worked out.
  void SetUp() override { store::forget_data_dir_for_tests(); }
  void TearDown() override { store::forget_data_dir_for_tests(); }

  // pi's output is `lines`; what is written to pi's input lands in a file.
  ReaderRun read(const std::vector<std::string>& lines, bool with_desk = false) {
    std::string script;
    // Every entry gets its own newline, so an empty string becomes a blank line.
    for (const auto& l : lines) script += l + "\n";
    auto out_file = home_.path() / "out.txt";
    auto in_file = home_.path() / "in.txt";
    nolm::testing::write_file(out_file, script);
    auto child = runtime::testing::spawn_replay(rt_.executor(), out_file, in_file);
    EXPECT_TRUE(child) << child.error();
    PiRpc rpc = PiRpc::start(rt_.executor(), std::move(*child->take_stdin()));
    ReaderRun run;
    // The session id must match the one given to register_pi_session below.
    PiOutput out{"s-out", rpc, std::make_shared<std::atomic<uint64_t>>(1), 0, {}};
    auto pending = std::make_shared<claude_code::PendingPermissions>();
    // Without this, `out` carries no registration and the reader has no desk to card a dialog on.
    if (with_desk) {
      out.registration = register_pi_session(
          "s-out", rpc, pending, [&run](records::AgentEventPayload p) -> asio::awaitable<void> {
            run.events.push_back(records::new_agent_event("s-out", records::HarnessKind::Kind::Pi,
                                                          0, std::nullopt, std::nullopt,
                                                          std::move(p)));
            co_return;
          });
    }
    // The hooks hold `run` by reference. That works because block_on below returns only once the
    // reader is done, with `run` still in scope.
    out.hooks.finish_turn = [&run](records::AgentEvent e) -> asio::awaitable<void> {
      run.events.push_back(std::move(e));
      co_return;
    };
    out.hooks.agent_exit = [&run](std::string reason) -> asio::awaitable<void> {
      run.exits.push_back(std::move(reason));
      co_return;
    };
    ::testing::internal::CaptureStderr();
    rt_.block_on(read_pi_output(std::move(out), std::move(*child->take_stdout())));
    ::testing::internal::GetCapturedStderr();
    // Input is closed and the child waited for before in_file is read, so that all the reader
    // wrote has reached the file.
    rpc.close_stdin();
    (void)rt_.block_on(child->wait());
    run.written = nolm::testing::read_file(in_file);
    auto failures = home_.path() / "parse_failures.jsonl";
    // The file is there only if something was recorded. Removing it keeps these records out of a
    // second read() in the same test.
    if (std::filesystem::exists(failures)) {
      run.failures = harness::testing::jsonl(nolm::testing::read_file(failures));
      std::filesystem::remove(failures);
    }
    return run;
  }

  runtime::Runtime rt_{{.threads = 2}};
  TempDir home_;
  // Declared after home_, whose path it uses.
  ScopedEnv nolm_home_{"NOLM_HOME", home_.path().c_str()};
};

// Seven lines go in: the two blank ones leave no trace, four are recorded in their order, and
// agent_start becomes the single event.
TEST_F(PiOutputTest, LinesItCannotPlace) {
  auto run =
      read({"", "   ", "not json", R"({"type":"response","id":"d9","command":"x","success":true})",
            R"({"type":"tool_execution_start","toolCallId":"c"})", R"({"type":"foo"})",
            R"({"type":"agent_start"})"});
  ASSERT_EQ(run.failures.size(), 4u);
  EXPECT_EQ(run.failures[0]["stage"], "parse");
  EXPECT_EQ(run.failures[0]["detail"], "not JSON");
  // The response is well formed, but no command with the id d9 was ever sent.
  EXPECT_EQ(run.failures[1]["stage"], "stray_response");
  EXPECT_EQ(run.failures[1]["detail"], "no caller waiting");
  // This line is valid JSON but lacks toolName, so it fails at the same stage as text that isn't
  // JSON.
  EXPECT_EQ(run.failures[2]["stage"], "parse");
  EXPECT_EQ(run.failures[3]["stage"], "unknown_line");
  EXPECT_EQ(run.failures[3]["detail"], "unmodelled type `foo`");
  EXPECT_EQ(run.failures[3]["raw"], R"({"type":"foo"})");
  ASSERT_EQ(run.events.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<records::TurnStarted>(run.events[0].payload));
  EXPECT_EQ(run.exits, std::vector<std::string>{std::string(kPiStopped)});
}

TEST_F(PiOutputTest, DialogsAndTheInterruptedMark) {
  auto run =
      read({R"({"type":"extension_ui_request","id":"u1","method":"select","options":["Yes","No"]})",
            R"({"type":"extension_ui_request","id":"u2","method":"webview"})"},
           true);
  // back() below needs at least one event.
  ASSERT_GE(run.events.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<records::QuestionsAsked>(run.events[0].payload));
  // The open card closes as "Ended" when pi's output ends.
  EXPECT_EQ(std::get<records::PermissionDecided>(run.events.back().payload).label, "Ended");
  ASSERT_EQ(run.failures.size(), 1u);
  EXPECT_EQ(run.failures[0]["stage"], "unsupported_request");
  // With no title in the request, the method is recorded; the next test has a title, which is
  // recorded instead.
  EXPECT_EQ(run.failures[0]["detail"], "webview");
  // Only the unsupported dialog is answered. Closing the card of u1 at the end of output writes
  // nothing to pi.
  EXPECT_EQ(run.written, "{\"cancelled\":true,\"id\":\"u2\",\"type\":\"extension_ui_response\"}\n");
  // The registration moved into the reader along with `out`, and the desk is gone once the reader
  // has finished.
  EXPECT_FALSE(find_pi_desk("s-out"));
}

// A run whose desk is gone (or was taken by a newer pi of the session) still
// ignores notices and records what it does not serve; only a dialog it would
// card is refused.
TEST_F(PiOutputTest, RequestsOfARunWithoutItsDesk) {
  auto run = read({R"({"type":"extension_ui_request","id":"n1","method":"notify"})",
                   R"({"type":"extension_ui_request","id":"t1","method":"setTitle"})",
                   R"({"type":"extension_ui_request","id":"w1","method":"webview","title":"Pick"})",
                   R"({"type":"extension_ui_request","id":"c1","method":"confirm"})"});
  EXPECT_TRUE(run.events.empty());
  // The confirm is turned down without a record, while the unsupported webview gets both a record
  // and a refusal.
  ASSERT_EQ(run.failures.size(), 1u);
  EXPECT_EQ(run.failures[0]["stage"], "unsupported_request");
  EXPECT_EQ(run.failures[0]["detail"], "Pick");
  // The notices n1 and t1 get no answer; the two dialogs are cancelled in the order they came.
  EXPECT_EQ(run.written,
            "{\"cancelled\":true,\"id\":\"w1\",\"type\":\"extension_ui_response\"}\n"
            "{\"cancelled\":true,\"id\":\"c1\",\"type\":\"extension_ui_response\"}\n");
}

}  // namespace
}  // namespace nolm::pi
