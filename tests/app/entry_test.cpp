#include "app/shell/entry.h"

#include <gtest/gtest.h>

#include "app/shell/chromium_subprocess.h"

namespace nolm::app {
namespace {

using Args = std::vector<std::string>;

TEST(DecideMode, TakesTheArgumentsInTheirFixedOrder) {
  struct Case {
    Program program;
    Args args;
    Mode mode;
  };
  const Case cases[] = {
      {Program::app, {"nolm-app"}, Mode::desktop},
      {Program::app, {"nolm-app", "--serve"}, Mode::serve},
      {Program::app, {"nolm-app", "--serve", "--log", "x"}, Mode::serve},
      // Only the first argument counts, compared exactly.
      {Program::app, {"nolm-app", "--log", "x", "--serve"}, Mode::desktop},
      {Program::app, {"nolm-app", "--serve=1"}, Mode::desktop},
      // The desktop app reads no argument of its own.
      {Program::app, {"nolm-app", "--version"}, Mode::desktop},
      {Program::app, {"nolm-app", "--help"}, Mode::desktop},
      {Program::app, {"nolm-app", "-h"}, Mode::desktop},
      // The server answers a question about the program before anything starts.
      {Program::app, {"nolm-app", "--serve", "--help"}, Mode::help},
      {Program::app, {"nolm-app", "--serve", "-h"}, Mode::help},
      {Program::app, {"nolm-app", "--serve", "--version"}, Mode::version},
      {Program::app, {"nolm-app", "--log", "x", "--help"}, Mode::desktop},
      {Program::serve, {"nolm-serve", "--help"}, Mode::help},
      {Program::serve, {"nolm-serve", "-h"}, Mode::help},
      {Program::serve, {"nolm-serve", "--log", "x", "--help"}, Mode::serve},
      // "--type=" anywhere wins over everything, the program path included.
      {Program::app, {"nolm-app", "--serve", "--type=renderer"}, Mode::chromium_subprocess},
      {Program::app, {"--type=gpu-process"}, Mode::chromium_subprocess},
      {Program::app, {"nolm-app", "--type="}, Mode::chromium_subprocess},
      {Program::app, {"nolm-app", "--type"}, Mode::desktop},
      {Program::serve, {"nolm-serve"}, Mode::serve},
      {Program::serve, {"nolm-serve", "--log", "x", "--port", "9"}, Mode::serve},
      {Program::serve, {"nolm-serve", "--serve"}, Mode::serve},
      {Program::serve, {"nolm-serve", "--serve", "--help"}, Mode::help},
      {Program::serve, {"nolm-serve", "--version"}, Mode::version},
      {Program::serve, {"nolm-serve", "--log", "x", "--version"}, Mode::serve},
      {Program::serve, {"nolm-serve", "--version", "--type=x"}, Mode::chromium_subprocess},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decide_mode(c.program, c.args), c.mode) << ::testing::PrintToString(c.args);
  }
}

TEST(ServeOptions, AreWhatFollowsServeOrAllOfNolmServes) {
  EXPECT_EQ(serve_options(Program::app, {"nolm-app", "--serve", "--log", "f"}),
            (Args{"--log", "f"}));
  EXPECT_EQ(serve_options(Program::app, {"nolm-app", "--serve"}), Args{});
  EXPECT_EQ(serve_options(Program::serve, {"nolm-serve", "--env", "NOLM_HOME=/x"}),
            (Args{"--env", "NOLM_HOME=/x"}));
  EXPECT_EQ(serve_options(Program::serve, {"nolm-serve"}), Args{});
  // The desktop app starts nolm-serve as it would start itself.
  EXPECT_EQ(serve_options(Program::serve, {"nolm-serve", "--serve", "--log", "f"}),
            (Args{"--log", "f"}));
  EXPECT_EQ(serve_options(Program::app, {"nolm-app", "--serve", "--serve"}), Args{"--serve"});
}

TEST(RefuseServeOptions, NamesEveryArgumentThatIsNoOption) {
  struct Case {
    Args options;
    std::optional<std::string> refused;
  };
  const std::string more = "\nRun with --help for more information.\n";
  const Case cases[] = {
      {{}, std::nullopt},
      {{"--log", "f", "--env", "NOLM_HOME=/a", "--env", "NOLM_NO_ANALYTICS=1"}, std::nullopt},
      // A name it does not take, or no "=", is dropped as before.
      {{"--env", "PATH=/x", "--env", "NOLM_HOME"}, std::nullopt},
      {{"--log"}, std::nullopt},
      {{"--verbose"}, "The following argument was not expected: --verbose" + more},
      {{"--log", "f", "--lgo", "g"}, "The following arguments were not expected: --lgo g" + more},
      {{"--env=NOLM_HOME=/a"},
       "The following argument was not expected: --env=NOLM_HOME=/a" + more},
      {{"--serve"}, "The following argument was not expected: --serve" + more},
      {{"--help", "--log", "f"}, "The following argument was not expected: --help" + more},
      // Made safe for the terminal.
      {{"a\nb"}, "The following argument was not expected: a\\nb" + more},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refuse_serve_options(Program::serve, c.options), c.refused)
        << ::testing::PrintToString(c.options);
  }
  // nolm-app's "--help" alone would open the window.
  EXPECT_EQ(refuse_serve_options(Program::app, {"--verbose"}),
            "The following argument was not expected: --verbose\nRun with --serve --help for more "
            "information.\n");
}

TEST(RunChromiumSubprocess, FindsNoRuntimeOnDisk) {
  EXPECT_EQ(run_chromium_subprocess({"nolm-app", "--serve"}), std::nullopt);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(run_chromium_subprocess({"nolm-app", "--type=renderer"}), 1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "cef: subprocess started with no Chromium on disk\n");
}

}  // namespace
}  // namespace nolm::app
