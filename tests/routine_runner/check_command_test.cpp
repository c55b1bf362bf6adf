// A routine's check command run through "sh -c": what it printed, why it
// failed, the cut at its limit, and output far larger than memory.

#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <thread>

#include "base/unicode.h"

#include "routines/routine_runs.h"
#include "runner_support.h"
#include "runtime/child_process.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace nolm::routine_runner {
namespace {

using nolm::testing::run;
using namespace std::chrono_literals;

class CheckCommandTest : public ::testing::Test {
 protected:
  CheckOutcome check(const std::string& command, std::chrono::milliseconds limit = 60s) {
    return run(run_check(command, folder_.path().string(), limit));
  }
  // What the same command prints, read whole.
  std::string printed(const std::string& command) {
    auto out = runtime::run_capture({"sh", "-c", command}, runtime::Environment::current(),
                                    folder_.path().string());
    EXPECT_TRUE(out);
    return out ? out->stdout_text : "";
  }
  nolm::testing::TempDir folder_;
};

TEST_F(CheckCommandTest, WhatItPrintedOrWhyItFailed) {
  struct Case {
    std::string command;
    bool ok;
    std::string text;  // the tail, or the failure message
  } cases[] = {
      {"printf '42\\n'", true, "42"},
      {"printf '  \\n\\t'", true, ""},
      {"pwd", true, ""},  // filled below: the bot's folder
      {"echo first >&2; echo second >&2; exit 2", false, "exit 2: second"},
      {"printf 'one\\r\\n  two  \\n\\n' >&2; exit 3", false, "exit 3:   two"},
      {"exit 1", false, "exit 1"},
      {"kill -TERM $$", false, "exit 143"},
  };
  cases[2].text = folder_.path().string();
  for (const auto& c : cases) {
    CheckOutcome out = check(c.command);
    EXPECT_EQ(out.ok, c.ok) << c.command << ": " << out.message;
    EXPECT_EQ(c.ok ? out.tail : out.message, c.text) << c.command;
    if (c.ok) {
      EXPECT_EQ(out.hash, routines::check_output_hash(printed(c.command))) << c.command;
    }
  }
  const std::string long_error = "exit 4: " + std::string(200, 'e');
  EXPECT_EQ(
      check("printf 'x%.0s' $(seq 1 300) >&2; printf '%200s' '' | tr ' ' e >&2; exit 4").message,
      long_error);
  CheckOutcome nowhere = run(run_check("true", (folder_.path() / "missing").string(), 60s));
  EXPECT_FALSE(nowhere.ok);
  EXPECT_TRUE(nowhere.message.starts_with("could not run: ")) << nowhere.message;
}

TEST_F(CheckCommandTest, TheTailIsTheLastCharactersOfTheTrimmedOutput) {
  const std::string commands[] = {
      "seq 1 3000",
      "for i in $(seq 1 3000); do printf 'ü€'; done; printf '\\n\\n   '",
      "printf '\\377ab\\n'",
      "printf 'head'; head -c 100000 /dev/zero | tr '\\0' ' '",
      // Leading white space that only the cut would keep.
      "printf '%100s' ''; printf '%3950s' '' | tr ' ' x",
      "printf '%5000s' '' | tr ' ' a; printf '%100s' ''; printf '%3950s' '' | tr ' ' b",
  };
  for (const auto& command : commands) {
    const std::string whole = printed(command);
    CheckOutcome out = check(command);
    ASSERT_TRUE(out.ok) << command << ": " << out.message;
    const std::string decoded = utf8_lossy(whole);
    EXPECT_EQ(out.hash, routines::check_output_hash(decoded)) << command;
    EXPECT_EQ(out.tail, routines::last_chars(trim_white_space(decoded), 4000)) << command;
  }
}

bool gone(pid_t pid) {
  // Killed, it may stay a zombie of the reaper for a moment: gone once it
  // cannot be signalled or is a zombie.
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // Reaped between the two looks: its stat is gone with it, so ask again.
  if (line.empty()) return ::kill(pid, 0) != 0;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

TEST_F(CheckCommandTest, ACheckThatNeverEndsIsCutWithItsBackgroundChildren) {
  const auto pids = folder_.path() / "pids";
  const std::string command = "sleep 600 & echo $! > '" + pids.string() +
                              "'; setsid sleep 600 & echo $! >> '" + pids.string() +
                              "'; echo started; sleep 600";
  const auto started = std::chrono::steady_clock::now();
  CheckOutcome out = check(command, 2s);
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.message, "timed out after 2s");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  std::ifstream file(pids);
  std::vector<pid_t> children;
  for (pid_t pid; file >> pid;) children.push_back(pid);
  ASSERT_EQ(children.size(), 2u);
  for (pid_t pid : children) {
    nolm::testing::eventually([&] { return gone(pid); });
    EXPECT_TRUE(gone(pid)) << pid;
  }
}

size_t peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stoul(line.substr(6));
  }
  return 0;
}

TEST_F(CheckCommandTest, TwoGigabytesOfOutputRunInBoundedMemory) {
  // The peak resets, so what follows is this test's alone.
  std::ofstream("/proc/self/clear_refs") << "5";
  const size_t before = peak_rss_kib();
  CheckOutcome out = check("yes 'a line of output' | head -c 2000000000", 300s);
  ASSERT_TRUE(out.ok) << out.message;
  EXPECT_EQ(out.hash.size(), 64u);
  EXPECT_EQ(routines::last_chars(out.tail, 4).size(), 4u);
  EXPECT_TRUE(out.tail.ends_with("a line of outp")) << out.tail.substr(out.tail.size() - 20);
  const size_t grown = peak_rss_kib() - before;
  EXPECT_LT(grown, 64u * 1024) << "KiB more at the peak: " << grown;
}

}  // namespace
}  // namespace nolm::routine_runner
