// This machine's server at login: the entry "Nolm" read back by a real
// launcher (gio launch) on a data folder with every character the quoting
// must carry, the start in the background, and the systemd user unit with a
// recording systemctl.
#include "launchd/server_login.h"

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "launchd/launch_agent.h"
#include "shared/login_item.h"
#include "support/eventually.h"
#include "support/git_repo.h"
#include "support/server_process.h"
#include "support/source_paths.h"
#include "support/temp_dir.h"

namespace nolm::launchd {
namespace {

namespace fs = std::filesystem;
using nolm::testing::eventually;
using nolm::testing::read_file;
using nolm::testing::ScopedEnv;
using nolm::testing::TempDir;
using nolm::testing::write_file;

// The pid of the process given "NOLM_HOME={home}" as an argument (the
// server sets it in its own environment only once it runs).
std::optional<int> server_on(const fs::path& home) {
  // The whole argument has to match, so a server on a folder whose path only begins with this one
  // is not taken for it.
  const std::string wanted = "NOLM_HOME=" + home.string();
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    // /proc also lists entries that are no processes. Only an all-digit name is a pid, which is
    // also what lets std::stoi below take it.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // Despite its name, env holds the process's arguments. The kernel ends them with NUL bytes, so
    // spaces, quotes and newlines inside an argument come through whole.
    std::string env = read_file(entry.path() / "cmdline");
    for (size_t at = 0; at < env.size();) {
      const size_t end = env.find('\0', at);
      // After the last NUL, end is npos and the count runs past the string; substr cuts it to what
      // is left. An argument without a closing NUL is therefore still compared before the break.
      if (env.substr(at, end - at) == wanted) return std::stoi(name);
      if (end == std::string::npos) break;
      at = end + 1;
    }
  }
  return std::nullopt;
}

// Follows the entry from writing to running: write it, write it again unchanged, hand it to gio,
// then look for a process whose argument names exactly the original folder. A character lost or
// expanded on the way gives another argument, and server_on finds nothing.
TEST(ServerLogin, TheEntryStartsTheServerOnItsFolderThroughARealLauncher) {
  TempDir scratch;
  // Sends the autostart entry into the scratch folder, so the login items of whoever runs the test
  // stay as they are.
  ScopedEnv config("XDG_CONFIG_HOME", (scratch / "config").c_str());
  const fs::path home = scratch / "da ta \"q\" 'q' $HOME \\back 100%";
  fs::create_directories(home);
  const std::string program = std::string(NOLM_BINARY_DIR) + "/src/nolm-serve";
  const fs::path log = home / "server.log";
  set_server_login_item(program, log.string(), {{"NOLM_HOME", home.string()}});
  const fs::path entry = scratch / "config/autostart/Nolm.desktop";
  ASSERT_TRUE(fs::exists(entry));
  const auto first = fs::last_write_time(entry);
  // Inode and time are both compared: replacing the file by a rename would change the first,
  // rewriting it in place the second.
  struct stat before {};
  ::stat(entry.c_str(), &before);
  // The same arguments again: the entry is not written again.
  set_server_login_item(program, log.string(), {{"NOLM_HOME", home.string()}});
  struct stat after {};
  ::stat(entry.c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(fs::last_write_time(entry), first);

  // The output must be exactly the exit status, so a message from gio fails the check even when it
  // exits with 0.
  ASSERT_EQ(nolm::testing::run_text("gio launch '" + entry.string() + "' 2>&1; echo $?"), "0\n");
  std::optional<int> pid;
  // Expectations rather than assertions from here on: a failure must still reach the kill at the
  // end, or the server would outlive the test.
  EXPECT_TRUE(
      eventually([&] { return (pid = server_on(home)).has_value(); }, std::chrono::seconds(30)));
  // The token file comes before the log's line: wait for the line itself.
  EXPECT_TRUE(eventually([&] { return read_file(log).find("listening on") != std::string::npos; },
                         std::chrono::seconds(30)))
      << read_file(entry) << read_file(log);
  EXPECT_TRUE(fs::exists(home / "serve-token"));
  if (pid) ::kill(*pid, SIGKILL);
}

TEST(ServerLogin, ExecLinesQuoteWhatALauncherWouldSplit) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"/usr/bin/nolm", "--serve"}, "/usr/bin/nolm --serve"},
      {{"/opt/my apps/nolm", ""}, "\"/opt/my apps/nolm\" \"\""},
      {{"a\"b", "`x`", "$HOME", "c\\d"}, "a\\\"b \\`x\\` \\$HOME c\\\\d"},
      {{"a b$"}, "a\\ b\\$"},
      {{"it's", "~me", "a;b", "50%"}, "\"it's\" \"~me\" \"a;b\" 50%"},
  };
  for (const auto& c : cases) EXPECT_EQ(shared::join_command_line(c.args), c.line) << c.line;
  EXPECT_EQ(server_command_line("/p", "/l", {{"NOLM_HOME", "/h"}, {"NOLM_NO_ANALYTICS", "1"}}),
            (std::vector<std::string>{"/p", "--serve", "--log", "/l", "--env", "NOLM_HOME=/h",
                                      "--env", "NOLM_NO_ANALYTICS=1"}));
}

// Reads each command back from the stored entry and compares it with the line that was to be
// stored, so whatever escaping the entry's format needs must be undone exactly. "100%" and
// "100%%u" together catch a reader that halves or doubles percent signs unevenly; the newline,
// return and tab would break a format of one line per key.
TEST(ServerLogin, DataFoldersFromTheEnvironmentComeBackByteForByte) {
  TempDir scratch;
  ScopedEnv config("XDG_CONFIG_HOME", (scratch / "config").c_str());
  const std::string homes[] = {
      "/home/a b/.nolm", "/data/\"quoted\"",  "/data/it's",   "/data/100%",
      "/data/100%%u",    "/data/$HOME",       "/data/${x}",   "/data/line\nbreak",
      "/data/cr\rtab\t", "/data/back\\slash", "/data/`tick`",
  };
  for (const std::string& home : homes) {
    const std::vector<std::pair<std::string, std::string>> env{{"NOLM_HOME", home}};
    set_server_login_item("/opt/nolm/nolm-app", home + "/server.log", env);
    EXPECT_EQ(shared::read_login_item(kServerLoginItem),
              shared::join_command_line(
                  server_command_line("/opt/nolm/nolm-app", home + "/server.log", env)))
        << home;
  }
}

// A held start still answers success, so the return value cannot tell whether a program ran. The
// script's own record in "starts" does, with one line for each run.
TEST(ServerLogin, StartsAreSpacedHeldWhileStoppingAndAppendToTheLog) {
  TempDir scratch;
  const fs::path program = scratch / "serve";
  const fs::path starts = scratch / "starts";
  // $$ is the script's own pid, so readlink shows what its standard input was opened on. One line
  // to each output stream shows that both reach the log.
  write_file(program, "#!/bin/sh\necho \"$* $(readlink /proc/$$/fd/0)\" >> '" + starts.string() +
                          "'\necho out; echo err >&2\n");
  fs::permissions(program, fs::perms::owner_all);
  const fs::path log = scratch / "server.log";
  write_file(log, "before\n");
  boost::asio::io_context io;
  set_server_start_spacing(std::chrono::milliseconds(300));  // 5 s in use
  // The call made while stopping must not use up the spacing. If it did, the next one would be
  // held as well and "starts" would never get its line.
  set_server_stopping(true);
  ASSERT_TRUE(start_server_process(io.get_executor(), program, log.string()));
  set_server_stopping(false);
  ASSERT_TRUE(start_server_process(io.get_executor(), program, log.string()));
  ASSERT_TRUE(start_server_process(io.get_executor(), program, log.string()));
  // The script writes "starts" before it prints, so once the log has its 15 bytes the record is
  // complete too.
  ASSERT_TRUE(
      eventually([&] { return read_file(log).size() >= std::string("before\nout\nerr\n").size(); },
                 std::chrono::seconds(30)));
  EXPECT_EQ(read_file(starts), "--serve /dev/null\n")
      << "one start within 5 s, none while stopping";
  EXPECT_TRUE(read_file(log).starts_with("before\n"));
  EXPECT_NE(read_file(log).find("out\n"), std::string::npos);
  EXPECT_NE(read_file(log).find("err\n"), std::string::npos);
  set_server_stopping(true);
  // With the spacing over, only the stopping flag is left to hold the next start.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));  // past the spacing
  ASSERT_TRUE(start_server_process(io.get_executor(), program, log.string()));
  set_server_stopping(false);
  EXPECT_EQ(read_file(starts), "--serve /dev/null\n");
  // Past the spacing again, since a held start would answer true. The failure below then comes
  // from the log, whose folder does not exist.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));  // past the spacing
  EXPECT_FALSE(
      start_server_process(io.get_executor(), program, (scratch / "no/such/log").string()));
  // The spacing outlives this test's objects, so the usual value is put back for later tests in
  // the same process.
  set_server_start_spacing(std::chrono::seconds(5));
}

TEST(LaunchAgent, TheUnitIsWrittenEnabledAndStartedThroughSystemctl) {
  TempDir scratch;
  ScopedEnv config("XDG_CONFIG_HOME", (scratch / "config").c_str());
  auto path = server_unit_path();
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, scratch / "config/systemd/user/nolm.service");
  const fs::path calls = scratch / "calls";
  const fs::path systemctl = scratch / "systemctl";
  // Records its arguments; "enable" fails while the file "refuse" exists.
  write_file(systemctl, "#!/bin/sh\necho \"$*\" >> '" + calls.string() +
                            "'\ncase \"$*\" in *enable*) [ -e '" + (scratch / "refuse").string() +
                            "' ] && { echo '  unit masked  ' >&2; exit 1; };; esac\nexit 0\n");
  fs::permissions(systemctl, fs::perms::owner_all);
  // Percent and dollar signs mean something to systemd in a command line, and the space would
  // split an argument; all three are here for the verification at the end.
  const std::string unit = server_unit(server_command_line(
      std::string(NOLM_BINARY_DIR) + "/src/nolm-serve", (scratch / "my log%.txt").string(),
      {{"NOLM_HOME", (scratch / "home $x").string()}}));
  using nolm::testing::run;
  ASSERT_TRUE(run(install_launch_agent(*path, unit, false, systemctl.string())));
  EXPECT_EQ(read_file(*path), unit);
  EXPECT_EQ(read_file(calls), "--user daemon-reload\n--user enable --now nolm.service\n");
  // The script appends, so its record is removed to let the next check see one install only.
  fs::remove(calls);
  // With true as the third argument the running unit is stopped first, before the reload brings in
  // the new file.
  ASSERT_TRUE(run(install_launch_agent(*path, unit, true, systemctl.string())));
  EXPECT_EQ(read_file(calls),
            "--user stop nolm.service\n--user daemon-reload\n--user enable --now nolm.service\n");
  write_file(scratch / "refuse", "");
  // The error names the failed step and carries the script's stderr with the surrounding blanks
  // trimmed.
  EXPECT_EQ(run(install_launch_agent(*path, unit, false, systemctl.string())),
            std::unexpected(std::string("systemctl enable: unit masked")));
  // A program that cannot be run at all is told apart from one that ran and refused.
  auto missing = run(install_launch_agent(*path, unit, false, (scratch / "none").string()));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("could not run systemctl: ")) << missing.error();

  // The exit status is printed last and only the ending is compared, so warnings before it do not
  // fail the test.
  const std::string verified = nolm::testing::run_text("systemd-analyze verify '" + path->string() +
                                                       "' 2>&1; echo \"exit $?\"");
  EXPECT_TRUE(verified.ends_with("exit 0\n")) << verified << unit;
}

}  // namespace
}  // namespace nolm::launchd
