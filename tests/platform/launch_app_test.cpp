// Starting another program for the user: what the 1.5-second watch makes of
// each way a program can end, the arguments and folder it is given, and
// xdg-open standing for the opener.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <thread>

#include "platform/launch_app.h"
#include "runtime/runtime.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace nolm::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nolm::testing::eventually;
using nolm::testing::read_file;
using nolm::testing::ScopedEnv;
using nolm::testing::TempDir;
using nolm::testing::write_file;

Result<> launch(std::string program, std::vector<std::string> args, std::string folder, bool opener,
                std::chrono::milliseconds watch) {
  return runtime::Runtime::global().block_on(
      launch_app("Thing", std::move(program), std::move(args), std::move(folder), opener, watch));
}

class LaunchApp : public ::testing::Test {
 protected:
  fs::path script(const std::string& name, const std::string& body) {
    fs::path path = bin_ / name;
    fs::create_directories(bin_);
    write_file(path, "#!/bin/sh\n" + body + "\n");
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }
  TempDir scratch_;
  fs::path bin_ = scratch_ / "bin";
};

TEST_F(LaunchApp, EachEndInsideTheWatchGivesItsOutcome) {
  // These programs end on their own; a 20 s watch leaves a loaded machine
  // room to start them, and the call returns as soon as they end.
  struct Case {
    const char* what;
    std::string body;
    std::optional<std::string> error;
  } cases[] = {
      {"exit 0", "exit 0", std::nullopt},
      {"exit 3 after 0.2 s", "sleep 0.2; exit 3", "Thing failed (exit code: 3)"},
      {"killed by SIGTERM", "kill -TERM $$", "Thing failed (signal: 15 (SIGTERM))"},
      {"killed by SIGKILL", "kill -KILL $$", "Thing failed (signal: 9 (SIGKILL))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = launch(script("p", c.body).string(), {}, scratch_.path().string(), false, 20s);
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), *c.error);
    } else {
      EXPECT_TRUE(got) << got.error();
    }
  }
  auto missing = launch((scratch_ / "nothing-here").string(), {}, "/", false, 20s);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "could not start Thing: No such file or directory (os error 2)");
  auto not_on_path = launch("nolm-no-such-program", {}, "/", false, 20s);
  ASSERT_FALSE(not_on_path);
  EXPECT_TRUE(not_on_path.error().starts_with("could not start Thing: ")) << not_on_path.error();
}

TEST_F(LaunchApp, AProgramStillRunningAfterTheWatchIsLeftRunningThenReaped) {
  fs::path pid_file = scratch_ / "pid";
  fs::path p = script("stays", "echo $$ > " + pid_file.string() + ".tmp; mv " + pid_file.string() +
                                   ".tmp " + pid_file.string() + "; exec sleep 600");
  auto started = std::chrono::steady_clock::now();
  auto got = launch(p.string(), {}, "/", false, kLaunchWatch);
  EXPECT_TRUE(got) << got.error();
  EXPECT_GE(std::chrono::steady_clock::now() - started, kLaunchWatch);
  ASSERT_TRUE(eventually([&] { return fs::exists(pid_file); }, 30s));
  const pid_t pid = std::stoi(read_file(pid_file));
  // Its own session, so a signal to this program's group misses it.
  EXPECT_EQ(::getsid(pid), pid);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // Reaped by the background wait: no zombie is left behind.
  EXPECT_TRUE(eventually([&] { return !fs::exists("/proc/" + std::to_string(pid)); }, 30s));
}

TEST_F(LaunchApp, ArgumentsPassWholeAndTheOpenerIsXdgOpen) {
  fs::path record = scratch_ / "record";
  const std::string body = "pwd > " + record.string() +
                           ".tmp; for a in \"$0\" \"$@\"; do printf '%s\\n' \"$a\"; done >> " +
                           record.string() + ".tmp; mv " + record.string() + ".tmp " +
                           record.string();
  fs::path program = script("editor", body);
  script("xdg-open", body);
  fs::path folder = scratch_ / "a folder";
  fs::create_directories(folder);
  const std::string odd = "a b \"$(touch " + (scratch_ / "x").string() + ")\".txt";
  ASSERT_TRUE(launch(program.string(), {odd, ""}, folder.string(), false, 20s));
  ASSERT_TRUE(eventually([&] { return fs::exists(record); }, 30s));
  EXPECT_EQ(read_file(record), folder.string() + "\n" + program.string() + "\n" + odd + "\n\n");
  EXPECT_FALSE(fs::exists(scratch_ / "x"));
  fs::remove(record);

  std::string path = bin_.string() + ":" + std::getenv("PATH");
  ScopedEnv on_path("PATH", path.c_str());
  ASSERT_TRUE(launch("https://example.invalid/page", {}, folder.string(), true, 20s));
  ASSERT_TRUE(eventually([&] { return fs::exists(record); }, 30s));
  EXPECT_EQ(read_file(record), folder.string() + "\n" + (bin_ / "xdg-open").string() +
                                   "\nhttps://example.invalid/page\n");
  // xdg-open's 1 (a file it could not open) is a failure, unlike Explorer's.
  script("xdg-open", "exit 1");
  auto refused = launch("/nowhere", {}, "/", true, 20s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Thing failed (exit code: 1)");
}

}  // namespace
}  // namespace nolm::platform
