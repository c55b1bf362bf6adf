/*
 * Checks how a process picks its role from its command line. decide_mode weighs the program and
 * the whole argument list, path included, and names one of three modes. For the server,
 * serve_options reduces that same list to the options it reads; for a Chromium subprocess,
 * run_chromium_subprocess takes the list and gives a result, or no value when the arguments ask
 * for none.
 */
#include "app/shell/entry.h"

#include <gtest/gtest.h>

#include "app/shell/chromium_subprocess.h"

namespace nolm::app {
namespace {

using Args = std::vector<std::string>;

// The order is "--type=" first, then the program, then "--serve" as the first argument. The equals
// sign is needed but a value is not: "--type=" makes a subprocess, a bare "--type" does not.
// nolm-serve without it serves whatever else it is given.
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
      // After "--serve" every other argument is one the server ignores.
      {Program::app, {"nolm-app", "--serve", "--help"}, Mode::serve},
      {Program::app, {"nolm-app", "--serve", "-h"}, Mode::serve},
      {Program::app, {"nolm-app", "--serve", "--version"}, Mode::serve},
      {Program::app, {"nolm-app", "--log", "x", "--help"}, Mode::desktop},
      {Program::serve, {"nolm-serve", "--help"}, Mode::serve},
      {Program::serve, {"nolm-serve", "-h"}, Mode::serve},
      // "--type=" anywhere wins over everything, the program path included.
      {Program::app, {"nolm-app", "--serve", "--type=renderer"}, Mode::chromium_subprocess},
      {Program::app, {"--type=gpu-process"}, Mode::chromium_subprocess},
      {Program::app, {"nolm-app", "--type="}, Mode::chromium_subprocess},
      {Program::app, {"nolm-app", "--type"}, Mode::desktop},
      {Program::serve, {"nolm-serve"}, Mode::serve},
      {Program::serve, {"nolm-serve", "--log", "x", "--port", "9"}, Mode::serve},
      {Program::serve, {"nolm-serve", "--serve"}, Mode::serve},
      {Program::serve, {"nolm-serve", "--serve", "--help"}, Mode::serve},
      {Program::serve, {"nolm-serve", "--version"}, Mode::serve},
      {Program::serve, {"nolm-serve", "--version", "--type=x"}, Mode::chromium_subprocess},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decide_mode(c.program, c.args), c.mode) << ::testing::PrintToString(c.args);
  }
}

// For nolm-app the first "--serve" is what chose the mode, so it is dropped with the path. For
// nolm-serve it is optional and dropped only if present.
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
  // Only one "--serve" is taken off; a second is passed on like any other option.
  EXPECT_EQ(serve_options(Program::app, {"nolm-app", "--serve", "--serve"}), Args{"--serve"});
}

TEST(RunChromiumSubprocess, FindsNoRuntimeOnDisk) {
  // No value means this is not a subprocess start, which differs from the 1 below, where one was
  // asked for and could not run.
  EXPECT_EQ(run_chromium_subprocess({"nolm-app", "--serve"}), std::nullopt);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(run_chromium_subprocess({"nolm-app", "--type=renderer"}), 1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "cef: subprocess started with no Chromium on disk\n");
}

}  // namespace
}  // namespace nolm::app
