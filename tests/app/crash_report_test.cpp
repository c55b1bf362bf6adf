// The crash report as a user's machine meets it: a headless server that
// crashes writes one line to "panics.log", and the next start reports it once.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "support/eventually.h"
#include "support/server_process.h"
#include "support/source_paths.h"
#include "support/temp_dir.h"

namespace nolm::analytics {
namespace {

// The server that crashes on request, built beside this program.
const std::string kCrashServe = nolm::testing::built_program(NOLM_CRASH_SERVE);

namespace fs = std::filesystem;
using nolm::testing::environment_with;
using nolm::testing::eventually;
using nolm::testing::Program;
using nolm::testing::slurp;
using nolm::testing::start_program_at;
using nolm::testing::TempDir;

// A closing newline adds no empty line and an empty text gives no lines, so the size is the number
// of records.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Each run is a process of its own, but all runs of one test share home_, so "panics.log" carries
// over from the crash to the next start.
class CrashReport : public ::testing::Test {
 protected:
  Program run(const std::vector<std::string>& args) {
    return start_program_at(kCrashServe, args, environment_with({{"NOLM_HOME", home_.string()}}),
                            scratch_ / ("err" + std::to_string(runs_++)));
  }
  // The "error" events a start recorded before it served.
  std::vector<nlohmann::json> errors_at_start() {
    // Named before run() raises runs_, so after one earlier run this is "events1". The name must
    // be new each time: the wait below ends as soon as the file exists, and an old one would end
    // it at once.
    const fs::path out = scratch_ / ("events" + std::to_string(runs_));
    Program server = run({"events", out.string()});
    eventually([&] { return fs::exists(out); }, std::chrono::seconds(60));
    EXPECT_TRUE(fs::exists(out)) << server.stderr_text();
    std::vector<nlohmann::json> errors;
    for (const auto& line : lines_of(slurp(out))) {
      // Such a line is the event's name, a space and its properties as JSON; "error " is 6
      // characters long.
      if (line.starts_with("error ")) errors.push_back(nlohmann::json::parse(line.substr(6)));
    }
    server.stop();
    return errors;
  }
  // EXPECT_EQ does not stop the test, so any other count of lines returns a JSON null, which
  // callers catch with is_object() before they read a field.
  nlohmann::json only_report() {
    auto lines = lines_of(slurp(home_ / "panics.log"));
    EXPECT_EQ(lines.size(), 1u);
    if (lines.size() != 1) return nullptr;
    return nlohmann::json::parse(lines[0]);
  }

  // Declared before home_, whose initializer uses it; members are built in this order.
  TempDir scratch_;
  fs::path home_ = scratch_ / "home";
  int runs_ = 0;
};

TEST_F(CrashReport, ACrashOnARuntimeThreadIsWrittenAndTheNextStartReportsItOnce) {
  Program crash = run({"segv"});
  // The form a shell gives a death by signal, 128 + 11 = 139 for SIGSEGV on Linux: writing the
  // report must not turn the crash into an ordinary exit.
  EXPECT_EQ(crash.wait(std::chrono::seconds(60)), 128 + SIGSEGV) << crash.stderr_text();

  nlohmann::json report = only_report();
  ASSERT_TRUE(report.is_object());
  std::vector<std::string> keys;
  for (const auto& [key, value] : report.items()) keys.push_back(key);
  // nlohmann::json keeps an object's keys sorted, so this order says nothing of the order in the
  // file.
  EXPECT_EQ(keys, (std::vector<std::string>{"location", "program", "thread", "time"}));
  EXPECT_EQ(report["program"], "crash_serve");
  EXPECT_TRUE(std::regex_match(report["thread"].get<std::string>(), std::regex("nolm-rt-[0-9]+")))
      << report;
  EXPECT_TRUE(std::regex_match(report["location"].get<std::string>(),
                               std::regex("crash_serve\\+0x[0-9a-f]+")))
      << report;
  EXPECT_TRUE(
      std::regex_match(report["time"].get<std::string>(),
                       std::regex("20[0-9]{2}-[01][0-9]-[0-3][0-9]T[0-2][0-9]:[0-5][0-9]:[0-6]"
                                  "[0-9]\\.[0-9]{3}Z")))
      << report;
  struct stat st {};
  ASSERT_EQ(::stat((home_ / "panics.log").c_str(), &st), 0);
  // The mask drops the file type bits; only the owner may read or write the log.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto first = errors_at_start();
  ASSERT_EQ(first.size(), 1u);
  // Compared whole: the time and the program stay in the log and are not sent.
  EXPECT_EQ(first[0], (nlohmann::json{{"kind", "panic"},
                                      {"location", report["location"]},
                                      {"thread", report["thread"]}}));
  // A third process finds nothing new although the line is still there, so what was reported is
  // remembered between starts without deleting it.
  EXPECT_TRUE(errors_at_start().empty());
  EXPECT_EQ(lines_of(slurp(home_ / "panics.log")).size(), 1u);  // kept for whoever looks
}

TEST_F(CrashReport, AnAbortOnAThreadWithoutANameOfItsOwnHasNoThread) {
  Program crash = run({"abort"});
  EXPECT_EQ(crash.wait(std::chrono::seconds(60)), 128 + SIGABRT) << crash.stderr_text();
  nlohmann::json report = only_report();
  ASSERT_TRUE(report.is_object());
  EXPECT_TRUE(report["thread"].is_null()) << report;
  // abort() raises the signal inside the C library.
  EXPECT_TRUE(report["location"].get<std::string>().starts_with("libc.so.6+0x")) << report;
  auto errors = errors_at_start();
  ASSERT_EQ(errors.size(), 1u);
  // The missing name has to stay null in the event too, not become an empty string.
  EXPECT_TRUE(errors[0]["thread"].is_null());
}

TEST_F(CrashReport, ASignalThatAnotherProcessSentIsNoCrash) {
  const fs::path out = scratch_ / "serving";
  Program server = run({"events", out.string()});
  // The signal waits for the events file, so that the server is known to have got through its
  // start.
  eventually([&] { return fs::exists(out); }, std::chrono::seconds(60));
  ASSERT_TRUE(fs::exists(out)) << server.stderr_text();
  ASSERT_EQ(::kill(server.pid(), SIGSEGV), 0);
  // The server still dies of the signal; only the report is left out.
  EXPECT_EQ(server.wait(), 128 + SIGSEGV);
  EXPECT_EQ(slurp(home_ / "panics.log"), "");
}

}  // namespace
}  // namespace nolm::analytics
