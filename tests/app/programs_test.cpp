// The two programs' command lines, run as a user runs them.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include "support/server_process.h"
#include "support/temp_dir.h"

namespace nolm::app {
namespace {

namespace fs = std::filesystem;
using nolm::testing::environment_with;
using nolm::testing::Program;
using nolm::testing::slurp;
using nolm::testing::start_program;
using nolm::testing::TempDir;

class Programs : public ::testing::Test {
 protected:
  Program run(const std::string& program, const std::vector<std::string>& args,
              std::map<std::string, std::optional<std::string>> env = {}) {
    if (!env.contains("NOLM_HOME")) env["NOLM_HOME"] = home_.string();
    return start_program(program, args, environment_with(env),
                         scratch_ / ("err" + std::to_string(runs_++)));
  }
  std::string announcement(const fs::path& home, const Program& server) const {
    auto port = nolm::testing::announced_port(server.stderr_text());
    return "nolm --serve listening on 127.0.0.1:" + std::to_string(port.value_or(0)) + ", home " +
           home.string() + "\n";
  }

  TempDir scratch_;
  fs::path home_ = scratch_ / "home";
  int runs_ = 0;
};

TEST_F(Programs, AnArgumentBeginningWithTypeRunsTheBrowserSubprocess) {
  const std::pair<const char*, std::vector<std::string>> runs[] = {
      {"nolm-app", {"--type=renderer"}},
      {"nolm-app", {"--serve", "--type=gpu-process"}},
      {"nolm-app", {"--log", (scratch_ / "x.log").string(), "--type=utility"}},
      {"nolm-serve", {"--env", "NOLM_HOME=/nope", "--type=renderer"}},
  };
  for (const auto& [program, args] : runs) {
    Program sub = run(program, args);
    EXPECT_EQ(sub.wait(), 1) << program;
    EXPECT_EQ(sub.stderr_text(), "cef: subprocess started with no Chromium on disk\n") << program;
  }
  EXPECT_FALSE(fs::exists(home_));
  EXPECT_FALSE(fs::exists(scratch_ / "x.log"));
}

// Every program of the project but the helper (which answers nothing but
// its one line) and the headless server (which takes any word as one it
// ignores) says what it is and how it is used, and ends: nothing is started
// for the question, no server and no window.
TEST_F(Programs, EveryProgramAnswersHelpAndVersionAndEnds) {
  const std::string version(NOLM_TEST_VERSION);
  struct Case {
    const char* program;
    std::vector<std::string> args;
    std::string shown;  // a line of what it prints
  };
  const Case cases[] = {
      {"nolm", {"--help"}, "Usage: nolm"},
      {"nolm", {"--version"}, "nolm "},
      {"nolm-devaze", {"--help"}, "Usage: nolm-devaze"},
      {"nolm-devaze", {"--version"}, "nolm-devaze 0.1.0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.program) + " " + c.args[0]);
    // No display: a window that came up anyway would fail loudly.
    Program asked = run(c.program, c.args,
                        {{"DISPLAY", std::nullopt},
                         {"WAYLAND_DISPLAY", std::nullopt},
                         {"QT_QPA_PLATFORM", std::nullopt}});
    EXPECT_EQ(asked.wait(std::chrono::seconds(60)), 0);
    EXPECT_NE(asked.stderr_text().find(c.shown), std::string::npos) << asked.stderr_text();
    EXPECT_FALSE(fs::exists(home_ / "serve-port"));
  }
}

TEST_F(Programs, WithoutServeFirstNolmAppIsTheDesktopApp) {
  // The window's toolkit is reached: with no display to open it says so,
  // names the server's own mode and ends (the window itself is the desktop
  // suite's), leaving no data directory behind.
  const std::string hint = "; without one, `nolm-app --serve` runs the server alone\n";
  const std::pair<std::optional<std::string>, std::string> displays[] = {
      {":31999", "nolm-app: could not connect to display :31999" + hint},
      {std::nullopt, "nolm-app: there is no display to open the window on" + hint},
  };
  // The desktop app reads no argument of its own, a question included.
  for (const auto& args :
       {std::vector<std::string>{}, {"--log", "x", "--serve"}, {"--help"}, {"--version"}}) {
    for (const auto& [display, said] : displays) {
      Program desktop = run(
          "nolm-app", args,
          {{"DISPLAY", display}, {"QT_QPA_PLATFORM", "xcb"}, {"WAYLAND_DISPLAY", std::nullopt}});
      EXPECT_EQ(desktop.wait(std::chrono::seconds(60)), 1);
      EXPECT_EQ(desktop.stderr_text(), said);
    }
  }
  EXPECT_FALSE(fs::exists(home_));
}

TEST_F(Programs, OnlyNolmAppLinksTheWindowsToolkit) {
  auto libraries = [](const std::string& program) {
    return nolm::testing::run_text("ldd " + nolm::testing::program_path(program));
  };
  EXPECT_EQ(libraries("nolm-serve").find("libQt6"), std::string::npos);
  EXPECT_NE(libraries("nolm-app").find("libQt6WebEngineWidgets"), std::string::npos);
}

// Each is opened by the first call that needs it (a recording, a dictation,
// an outgoing request, a quick-open index, an unpacking); a server that has
// made none carries none of their pages.
TEST_F(Programs, AnIdleServerHasLoadedNoLibraryOnlyAFeatureNeeds) {
  Program server = run("nolm-serve", {});
  ASSERT_TRUE(server.wait_for_output("listening on")) << server.stderr_text();
  const std::string maps = slurp("/proc/" + std::to_string(server.pid()) + "/maps");
  ASSERT_NE(maps.find("/libc.so"), std::string::npos) << maps;
  for (const char* library :
       {"/libpulse", "/libsoxr", "/libpocketsphinx", "/libsphinxbase", "/libcurl", "/libgnutls",
        "/libgit2", "/libmbedtls", "/libarchive", "/libxml2"})
    EXPECT_EQ(maps.find(library), std::string::npos) << library;
}

TEST_F(Programs, EnvChoosesTheDataDirectoryAndSplitsAtTheFirstEquals) {
  fs::path chosen = scratch_ / "a=b";
  Program server = run("nolm-app", {"--serve", "--env", "PATH=/nowhere", "--env",
                                    "NOLM_HOME=" + chosen.string(), "--env", "NOLM_BAD=1"});
  ASSERT_TRUE(server.wait_for_output("listening on")) << server.stderr_text();
  EXPECT_EQ(server.stderr_text(), announcement(chosen, server));
  EXPECT_TRUE(fs::exists(chosen / "serve-port"));
  EXPECT_FALSE(fs::exists(home_));
}

// The server takes "--log" and "--env" and ignores every other argument
// quietly, a question about the program included: each of these starts it,
// on the data directory and log asked for.
TEST_F(Programs, TheServerIgnoresArgumentsThatAreNoOption) {
  const fs::path log = scratch_ / "asked.log";
  struct Case {
    const char* program;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"nolm-serve", {"--bogus"}},
      {"nolm-serve", {"--help"}},
      {"nolm-serve", {"-h", "--version"}},
      {"nolm-serve", {"--serve", "run"}},
      {"nolm-serve", {"--env", "NOLM_HOME", "x", "--port", "9"}},
      {"nolm-app", {"--serve", "--version"}},
      {"nolm-app", {"--serve", "--help", "--bogus"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.program) + " " + ::testing::PrintToString(c.args));
    Program server = run(c.program, c.args);
    ASSERT_TRUE(server.wait_for_output("listening on")) << server.stderr_text();
    EXPECT_EQ(server.stderr_text(), announcement(home_, server));
    ::kill(server.pid(), SIGTERM);
    EXPECT_EQ(server.wait(), 0);
  }

  for (const char* program : {"nolm-serve", "nolm-app"}) {
    SCOPED_TRACE(program);
    Program server = run(program, {"--serve", "--log", log.string(), "--env", "NOLM_BAD=1"});
    ASSERT_TRUE(Program::wait_for_file_text(log, "listening on")) << server.stderr_text();
    EXPECT_TRUE(fs::exists(home_ / "serve-port"));
    ::kill(server.pid(), SIGTERM);
    EXPECT_EQ(server.wait(), 0);
    fs::remove(log);
  }
}

TEST_F(Programs, LogTakesEveryMessageAndAppends) {
  fs::path log = scratch_ / "serve.log";
  nolm::testing::write_file(log, "earlier\n");
  Program server =
      run("nolm-serve", {"--log", (scratch_ / "first.log").string(), "--log", log.string()});
  ASSERT_TRUE(Program::wait_for_file_text(log, "listening on"));
  std::string text = slurp(log);
  EXPECT_TRUE(text.starts_with("earlier\nnolm --serve listening on 127.0.0.1:")) << text;
  EXPECT_EQ(server.stderr_text(), "");
  EXPECT_FALSE(fs::exists(scratch_ / "first.log"));

  // A second server fails into the same log.
  Program second = run("nolm-serve", {"--log", log.string()});
  EXPECT_EQ(second.wait(), 1);
  EXPECT_TRUE(slurp(log).ends_with("nolm --serve: a Nolm server is already running on " +
                                   home_.string() + "\n"));
  EXPECT_EQ(second.stderr_text(), "");
}

TEST_F(Programs, AServerLogOverTenMebibytesIsEmptiedAtStart) {
  fs::create_directories(home_);
  fs::path log = home_ / "server.log";
  for (std::uintmax_t size : {std::uintmax_t{10485760}, std::uintmax_t{10485761}}) {
    nolm::testing::write_file(log, "");
    fs::resize_file(log, size);
    Program server = run("nolm-serve", {"--log", log.string()});
    ASSERT_TRUE(Program::wait_for_file_text(log, "listening on"));
    std::string expected_tail = "nolm --serve listening on 127.0.0.1:";
    if (size == 10485761) {
      EXPECT_TRUE(slurp(log).starts_with(expected_tail));
    } else {
      EXPECT_GT(fs::file_size(log), size);
      EXPECT_EQ(slurp(log).substr(size, expected_tail.size()), expected_tail);
    }
    ::kill(server.pid(), SIGTERM);
    EXPECT_EQ(server.wait(), 0);
  }
}

TEST_F(Programs, ARestartWaitsForThePredecessor) {
  std::string sleeper = "/bin/sleep", second = "1";
  char* argv[] = {sleeper.data(), second.data(), nullptr};
  pid_t predecessor = 0;
  ASSERT_EQ(posix_spawn(&predecessor, "/bin/sleep", nullptr, nullptr, argv, environ), 0);
  auto started = std::chrono::steady_clock::now();
  Program server =
      run("nolm-serve", {}, {{"NOLM_RESTART_AFTER", "+" + std::to_string(predecessor)}});
  ASSERT_TRUE(server.wait_for_output("listening on"));
  auto waited = std::chrono::steady_clock::now() - started;
  ::waitpid(predecessor, nullptr, 0);
  EXPECT_GE(waited, std::chrono::milliseconds(800));
  EXPECT_LT(waited, std::chrono::seconds(10));
}

}  // namespace
}  // namespace nolm::app
