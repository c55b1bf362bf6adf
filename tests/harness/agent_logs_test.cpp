/*
 * Exercises the two ways an agent's trouble reaches the logs: its standard error copied line by
 * line to the server's own, and unreadable protocol lines recorded by log_parse_failure. Each test
 * feeds in bytes through a real child process or a direct call, captures what this process prints,
 * and compares it with the lines in parse_failures.jsonl and the events gathered by the tracker.
 * The data folder, the remembered secrets and the set of reported failures belong to the whole
 * process, so the fixture resets them for each test.
 */
#include "harness/harness.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/process_texts.h"
#include "harness/jsonl.h"
#include "runtime/runtime.h"
#include "store/data_dir.h"
#include "store/secret_masking.h"
#include "support/temp_dir.h"

namespace nolm::harness {
namespace {

using nolm::testing::read_file;
using nolm::testing::ScopedEnv;
using nolm::testing::TempDir;
using nolm::testing::write_file;

// Holds only characters that JSON leaves unescaped, so one search finds it in printed and in
// stored text alike.
constexpr std::string_view kSecret = "sk-live-0123456789abcdef";

class AgentLogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Members are built before SetUp runs, so NOLM_HOME already names the temporary folder when
    // the data folder is next looked up.
    store::forget_data_dir_for_tests();
    forget_reported_parse_failures_for_tests();
    store::forget_secret_values_for_tests();
    // The kind is folded into the properties, so a test can compare a whole event as one JSON
    // object.
    set_error_tracker([this](std::string_view kind, const nlohmann::json& properties) {
      nlohmann::json event = properties;
      event["kind"] = kind;
      events_.push_back(event);
    });
  }
  void TearDown() override {
    // The tracker captured a pointer to this fixture, so it must be gone before the fixture is
    // destroyed.
    set_error_tracker(nullptr);
    store::forget_secret_values_for_tests();
    store::forget_data_dir_for_tests();
  }

  // What the stderr reader prints for the bytes a child writes, and how it ends.
  std::pair<std::string, Result<>> copy_stderr(HarnessKind harness, std::string_view bytes) {
    // Going through a file and cat keeps the bytes exact, invalid UTF-8 and a missing last line
    // end included. The child's standard output plays the part of an agent's standard error.
    auto script = home_ / "err.bin";
    write_file(script, bytes);
    runtime::Command command{.argv = {"/bin/cat", script.native()},
                             .env = runtime::Environment::current(),
                             .std_out = runtime::Stdio::piped()};
    auto child = runtime::ChildProcess::spawn(rt_.executor(), command);
    EXPECT_TRUE(child);
    ::testing::internal::CaptureStderr();
    // Returns once the reader has ended, so the capture taken next holds all it printed.
    auto ended = rt_.block_on(log_agent_stderr(harness, std::move(*child->take_stdout())));
    return {::testing::internal::GetCapturedStderr(), ended};
  }

  std::string log_failure(HarnessKind harness, std::string stage, std::string detail,
                          std::string raw) {
    ::testing::internal::CaptureStderr();
    // Waits for the whole call, so the log file and the events can be checked as soon as this
    // helper returns.
    rt_.block_on(
        log_parse_failure(harness, "s-1", std::move(stage), std::move(detail), std::move(raw)));
    return ::testing::internal::GetCapturedStderr();
  }

  std::vector<nlohmann::json> records() {
    return testing::jsonl(read_file(home_ / "parse_failures.jsonl"));
  }

  // Declared before nolm_home_, whose initializer needs its path. Destruction runs in reverse, so
  // the folder outlives both the variable and the runtime.
  TempDir home_;
  ScopedEnv nolm_home_{"NOLM_HOME", home_.path().c_str()};
  runtime::Runtime rt_{{.threads = 2}};
  std::vector<nlohmann::json> events_;
};

TEST_F(AgentLogsTest, StderrLinesAreCopiedWithTheHarnessPrefix) {
  // Of the five lines sent, the empty one and the one of blanks are dropped. The others keep their
  // inner and outer spaces, the carriage return of a Windows line end goes, and the last counts
  // without a line end.
  auto [printed, ended] = copy_stderr(
      HarnessKind::Kind::ClaudeCode, "  padded word  \n\n   \t \nwindows line\r\nlast without end");
  ASSERT_TRUE(ended) << ended.error();
  EXPECT_EQ(printed,
            "[claude_code stderr]   padded word  \n"
            "[claude_code stderr] windows line\n"
            "[claude_code stderr] last without end\n");
}

// A carriage return or a terminal escape would let an agent's line pass in
// a terminal or a log viewer for one of the server's own.
TEST_F(AgentLogsTest, StderrLinesCannotForgeOrRewriteLogLines) {
  // A backslash is doubled, so an agent that writes a backslash and an n cannot be mistaken for an
  // escaped line end. U+2028 is escaped as well, as some viewers break lines there.
  auto [printed, ended] = copy_stderr(
      HarnessKind::Kind::Codex,
      "x\rnolm --serve listening on 127.0.0.1:1\n\x1b[1A\x1b[2Kgone\nsep\u2028arator \\n\n");
  ASSERT_TRUE(ended) << ended.error();
  EXPECT_EQ(printed,
            "[codex stderr] x\\rnolm --serve listening on 127.0.0.1:1\n"
            "[codex stderr] \\u{1b}[1A\\u{1b}[2Kgone\n"
            "[codex stderr] sep\\u{2028}arator \\\\n\n");
}

// Reading on matters: an agent whose standard error is closed dies of
// SIGPIPE on its next write there.
TEST_F(AgentLogsTest, StderrKeepsReadingPastBytesThatAreNotUtf8) {
  auto [printed, ended] =
      copy_stderr(HarnessKind::from_id("my-agent"), "fine\nbad \xff byte\nstill read\n");
  ASSERT_TRUE(ended) << ended.error();
  EXPECT_EQ(printed,
            "[my-agent stderr] fine\n"
            "[my-agent stderr] bad \uFFFD byte\n"
            "[my-agent stderr] still read\n");
  // These messages use names of their own: the prefix claude_code becomes Claude here.
  EXPECT_EQ(stderr_read_failure(HarnessKind::Kind::Codex, "x"), "Failed to read Codex stderr: x");
  EXPECT_EQ(stderr_read_failure(HarnessKind::Kind::ClaudeCode, "x"),
            "Failed to read Claude stderr: x");
  EXPECT_EQ(stderr_read_failure(HarnessKind::Kind::OpenCode, "x"),
            "Failed to read opencode stderr: x");
}

TEST_F(AgentLogsTest, HeldSecretsNeverReachStderrOrTheLog) {
  // The mask is eight bullets whatever the length: the 24 characters here and the 17 of the second
  // secret look the same.
  store::remember_secret_value(kSecret);
  auto [printed, ended] =
      copy_stderr(HarnessKind::Kind::Pi, "using key " + std::string(kSecret) + " now\n");
  EXPECT_EQ(printed,
            "[pi stderr] using key \u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022 now\n");

  // In the JSON-escaped form too, as it stands inside a raw JSON line.
  store::remember_secret_value("tok\"en-with-quote");
  // In a raw string literal the backslash stays, so this line holds the second secret as JSON
  // writes it, not as it was remembered.
  std::string raw = R"({"key":")" + std::string(kSecret) + R"(","other":"tok\"en-with-quote"})";
  std::string out =
      log_failure(HarnessKind::Kind::Pi, "map", "bad key " + std::string(kSecret), raw);
  EXPECT_EQ(out.find(kSecret), std::string::npos) << out;
  EXPECT_EQ(out.find("tok\\\"en"), std::string::npos) << out;
  std::string file = read_file(home_ / "parse_failures.jsonl");
  EXPECT_EQ(file.find(kSecret), std::string::npos) << file;
  auto stored = records();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]["detail"], "bad key \u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022");
  // Just the text between the quotes is replaced, so the stored line is still valid JSON.
  EXPECT_EQ(stored[0]["raw"],
            "{\"key\":\"\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022\",\"other\":\""
            "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022\"}");
}

TEST_F(AgentLogsTest, EachFailureIsPrintedAndKeptButReportedOncePerKind) {
  // A line of 300 KiB shows that neither the print nor the record is cut short.
  std::string big(300 * 1024, 'r');
  std::string printed =
      log_failure(HarnessKind::Kind::Codex, "parse", "not a JSON-RPC message", "x{");
  EXPECT_EQ(printed, "[codex parse err] not a JSON-RPC message\n[parse err] raw line: x{\n");
  log_failure(HarnessKind::Kind::Codex, "parse", "not a JSON-RPC message", big);
  log_failure(HarnessKind::Kind::Codex, "map", "d", "y");
  // The log shows a bad line whole and escaped, so one with line ends in
  // it neither makes nor forges log lines; the record keeps it too.
  std::string printed_big = log_failure(HarnessKind::Kind::Pi, "parse", "not JSON", big);
  EXPECT_EQ(printed_big, "[pi parse err] not JSON\n[parse err] raw line: " + big + "\n");
  std::string forged =
      log_failure(HarnessKind::Kind::Pi, "parse", "not JSON", "a\n[pi stderr] forged\x1b[2J");
  EXPECT_EQ(forged,
            "[pi parse err] not JSON\n[parse err] raw line: a\\n[pi stderr] forged\\u{1b}[2J\n");

  // Five failures give three events, in order of first sight: codex/parse, codex/map, pi/parse.
  // The second codex/parse and the second pi/parse differ in their raw line, which plays no part
  // in the pair.
  ASSERT_EQ(events_.size(), 3u);
  // Comparing the whole event shows that neither the detail nor the raw line goes out with the
  // report.
  EXPECT_EQ(events_[0],
            (nlohmann::json{{"kind", "parse_failure"}, {"stage", "parse"}, {"harness", "codex"}}));
  EXPECT_EQ(events_[1]["stage"], "map");
  EXPECT_EQ(events_[2]["harness"], "pi");
  // The reported set holds each pair as "{harness}/{stage}".
  EXPECT_FALSE(first_report("codex/parse"));
  EXPECT_FALSE(first_report("pi/parse"));
  EXPECT_TRUE(first_report("pi/map"));

  auto stored = records();
  ASSERT_EQ(stored.size(), 5u);
  EXPECT_EQ(stored[1]["raw"].get<std::string>().size(), big.size());
  // Keys in their order, the time in RFC 3339 with milliseconds.
  std::string first_line = read_file(home_ / "parse_failures.jsonl").substr(0, 40);
  EXPECT_TRUE(first_line.starts_with("{\"ts\":\"")) << first_line;
  // The form YYYY-MM-DDTHH:MM:SS.mmmZ takes 10 + 1 + 12 + 1 = 24 characters.
  EXPECT_EQ(stored[0]["ts"].get<std::string>().size(), 24u);
  EXPECT_EQ(stored[0].size(), 5u);
  struct stat st {};
  ASSERT_EQ(::stat((home_ / "parse_failures.jsonl").c_str(), &st), 0);
  // The mask drops the file type bits. Raw agent output is kept here, so the owner alone may read
  // or write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(AgentLogsTest, AnExistingLogIsAppendedTo) {
  write_file(home_ / "parse_failures.jsonl", "{\"kept\":true}\n");
  log_failure(HarnessKind::Kind::Grok, "unknown_method", "d", "r");
  auto stored = records();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0], (nlohmann::json{{"kept", true}}));
  EXPECT_EQ(stored[1]["stage"], "unknown_method");
}

TEST_F(AgentLogsTest, ALogThatCannotBeOpenedIsReportedAndTheCallerGoesOn) {
  // A folder where the file should be cannot be opened for appending.
  std::filesystem::create_directory(home_ / "parse_failures.jsonl");
  std::string printed = log_failure(HarnessKind::Kind::Codex, "parse", "d", "r");
  EXPECT_NE(printed.find("[codex parse-failure write err] failed to open parse failure log\n"),
            std::string::npos)
      << printed;
  EXPECT_EQ(events_.size(), 1u) << "the report happens regardless";
}

}  // namespace
}  // namespace nolm::harness
