// This machine's server now and at login, as the desktop app's start makes
// sure of it: the entry's passed variables and the start of the program.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "launchd/server_login.h"
#include "runtime/runtime.h"
#include "server_registry/start.h"
#include "shared/login_item.h"
#include "store/data_dir.h"
#include "support/eventually.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace nolm::servers {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::slurp;
using testing::TempDir;

// Runs six settings of the two variables through ensure_login_server and checks two results in
// turn: the command line stored as the login entry, and the arguments the program was really
// started with. The entry carries the log path and the passed variables, while the direct start
// gets --serve alone.
TEST(LoginServer, AGivenHomeAndAnyAnalyticsSwitchArePassedAndTheProgramStartsWithServe) {
  TempDir scratch;
  // With HOME in the scratch folder, the script's $HOME/started and the default .nolm folder both
  // land there.
  ScopedEnv home("HOME", scratch.path().c_str());
  ScopedEnv config("XDG_CONFIG_HOME", (scratch / "config").c_str());
  // A recording stand-in for the program.
  const fs::path program = scratch / "nolm app";
  // The script appends, so a second start within one case would leave two lines and fail the
  // comparison with a single --serve.
  testing::write_file(program, "#!/bin/sh\necho \"$*\" >> \"$HOME/started\"\n");
  fs::permissions(program, fs::perms::owner_all);
  launchd::set_server_start_spacing(std::chrono::milliseconds(0));
  const fs::path data = scratch / "da ta";
  fs::create_directories(data);
  fs::create_directories(scratch / ".nolm");
  struct Case {
    std::optional<std::string> nolm_home, no_analytics;  // none: unset
    std::vector<std::string> env;                        // what follows the log path
  } cases[] = {
      {"", "", {"--env", "NOLM_NO_ANALYTICS="}},
      {std::nullopt, std::nullopt, {}},
      {data.string(), "1", {"--env", "NOLM_HOME=" + data.string(), "--env", "NOLM_NO_ANALYTICS=1"}},
      {"", "yes", {"--env", "NOLM_NO_ANALYTICS=yes"}},
      {data.string(), std::nullopt, {"--env", "NOLM_HOME=" + data.string()}},
      {std::nullopt, "", {"--env", "NOLM_NO_ANALYTICS="}},
  };
  for (const auto& c : cases) {
    ScopedEnv nolm_home("NOLM_HOME", c.nolm_home ? c.nolm_home->c_str() : nullptr);
    ScopedEnv analytics("NOLM_NO_ANALYTICS", c.no_analytics ? c.no_analytics->c_str() : nullptr);
    // The data folder is remembered between calls, so without this a case could still use the
    // folder of the case before.
    store::forget_data_dir_for_tests();
    fs::remove(scratch / "started");
    auto started = runtime::block_on(ensure_login_server(program));
    ASSERT_TRUE(started) << started.error();
    // An empty NOLM_HOME is the default folder; set, it is passed as it is.
    const fs::path used = c.nolm_home && !c.nolm_home->empty() ? data : scratch / ".nolm";
    // For the first case, both variables empty, this gives --serve, --log, the scratch folder's
    // .nolm/server.log, then --env NOLM_NO_ANALYTICS= and no NOLM_HOME.
    std::vector<std::string> args{program.string(), "--serve", "--log",
                                  (used / "server.log").string()};
    args.insert(args.end(), c.env.begin(), c.env.end());
    EXPECT_EQ(shared::read_login_item("Nolm"), shared::join_command_line(args))
        << c.nolm_home.value_or("unset");
    // The script runs as a process of its own, so its file has to be waited for, unlike the entry,
    // which is there when the call returns.
    EXPECT_TRUE(testing::eventually([&] { return slurp(scratch / "started") == "--serve\n"; }))
        << slurp(scratch / "started");
  }
  // A stop under way holds every start.
  launchd::set_server_stopping(true);
  fs::remove(scratch / "started");
  // A held start is not a failure: the call still succeeds, and the missing file is what tells the
  // two apart.
  ASSERT_TRUE(runtime::block_on(ensure_login_server(program)));
  launchd::set_server_stopping(false);
  EXPECT_FALSE(fs::exists(scratch / "started"));
  launchd::set_server_start_spacing(std::chrono::seconds(5));
  store::forget_data_dir_for_tests();
}

TEST(LoginServer, TheSmallServerBesideTheAppIsTheOneStarted) {
  TempDir scratch;
  const fs::path app = scratch / "nolm-app";
  testing::write_file(app, "");
  struct Case {
    const char* name;
    std::optional<fs::perms> beside;  // nolm-serve's mode; none: absent
    fs::path wanted;
  } cases[] = {
      {"runnable beside", fs::perms::owner_all, scratch / "nolm-serve"},
      {"absent", std::nullopt, app},
      {"not runnable", fs::perms::owner_read | fs::perms::owner_write, app},
  };
  for (const auto& c : cases) {
    // The file left by the runnable case would otherwise still be there in the absent one.
    fs::remove(scratch / "nolm-serve");
    if (c.beside) {
      testing::write_file(scratch / "nolm-serve", "");
      // This replaces the whole mode, so the last case has a file that exists but lacks the
      // execute bit, and the choice falls back to the app.
      fs::permissions(scratch / "nolm-serve", *c.beside);
    }
    EXPECT_EQ(login_server_program(app), c.wanted) << c.name;
  }
}

}  // namespace
}  // namespace nolm::servers
