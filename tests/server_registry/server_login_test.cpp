// Sign-in terminals for servers reached over SSH: a recording terminal and
// a stand-in ssh on PATH, which runs the remote command in a local shell
// the way sshd hands it to the far user's shell.
#include <gtest/gtest.h>

#include "server_registry/registry.h"
#include "server_registry/server_login.h"
#include "support/eventually.h"
#include "support/git_repo.h"
#include "support/server_process.h"
#include "support/system_tools.h"
#include "support/temp_dir.h"

namespace nolm::testing {
namespace {

namespace fs = std::filesystem;

void write_program(const fs::path& path, const std::string& text) {
  write_file(path, text);
  fs::permissions(path, fs::perms::owner_all);
}

class ServerLogin : public ::testing::Test {
 protected:
  ServerLogin()
      // The stand-in ssh runs the far command here: with the system's folders
      // on PATH, "codex login" was the machine's own codex.
      : path_("PATH", ((scratch_ / "bin").string() + ":" +
                       link_system_tools(scratch_ / "system-tools").native())
                          .c_str()),
        tmp_("TMPDIR", (scratch_ / "tmp").c_str()) {
    fs::create_directories(scratch_ / "bin");
    fs::create_directories(scratch_ / "tmp");
    add("box00001", ssh::Target{"u@box", 2222});
    add("box00002", ssh::Target{"-oProxyCommand=x", std::nullopt});
    add("addr0001", std::nullopt);
  }
  ~ServerLogin() override { servers::reset_registry_for_tests(); }

  static void add(const std::string& id, std::optional<ssh::Target> target) {
    machines::ServerConfig config;
    config.id = id;
    config.name = id;
    config.url = target ? "" : "ws://127.0.0.1:1";
    config.ssh = std::move(target);
    config.off = true;
    servers::with_servers(
        [&] { servers::servers_table().push_back(servers::new_server_entry(config)); });
  }
  // A terminal that records its arguments and runs "-e bash SCRIPT" without
  // a window; an ssh that records its arguments and runs the last one.
  void install_stand_ins() {
    write_program(scratch_ / "bin" / "x-terminal-emulator",
                  "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + (scratch_ / "terminal.args").string() +
                      "\nshift\n\"$@\" < /dev/null\n"
                      // As xterm does, whatever the script's status.
                      "exit 0\n");
    write_program(scratch_ / "bin" / "ssh", "#!/bin/bash\nprintf '%s\\n' \"$@\" > " +
                                                (scratch_ / "ssh.args").string() +
                                                "\nfor last; do :; done\n/bin/sh -c \"$last\" > " +
                                                (scratch_ / "far.out").string() + "\n");
  }

  TempDir scratch_;
  ScopedEnv path_;
  ScopedEnv tmp_;
};

TEST_F(ServerLogin, TheTerminalRunsTheLoginLineAndTheCommandArrivesUnchanged) {
  install_stand_ins();
  ASSERT_TRUE(run(servers::run_login_on_server("box00001", "echo 'x'")));
  ASSERT_TRUE(eventually([&] { return fs::exists(scratch_ / "far.out"); }));
  EXPECT_TRUE(eventually([&] { return slurp(scratch_ / "far.out") == "x\n"; }));
  const std::string args = slurp(scratch_ / "terminal.args");
  EXPECT_TRUE(args.starts_with("-e\nbash\n")) << args;
  // The line of the example, with this target's port.
  EXPECT_EQ(slurp(scratch_ / "ssh.args"),
            "-t\n-p\n2222\n--\nu@box\nsh -c 'PATH=\"$HOME/.local/bin:$HOME/.grok/bin:"
            "$HOME/.pi/agent/bin:$HOME/.bun/bin:$HOME/.npm-global/bin:$PATH\"; exec echo "
            "'\\''x'\\'''\n");
  // A destination that starts with "-" stays one argument after "--".
  ASSERT_TRUE(run(servers::run_login_on_server("box00002", "codex login")));
  EXPECT_TRUE(eventually([&] {
    return slurp(scratch_ / "ssh.args").starts_with("-t\n--\n-oProxyCommand=x\nsh -c ");
  }));
}

TEST_F(ServerLogin, ServersWithoutALoginAndDesktopsWithoutATerminal) {
  auto by_address = run(servers::run_login_on_server("addr0001", "codex login"));
  ASSERT_FALSE(by_address);
  EXPECT_EQ(by_address.error(),
            "This server was added by address, so there is no login to open. Run the command on "
            "it yourself.");
  auto unknown = run(servers::run_login_on_server("gone0001", "codex login"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "no such server");
  ScopedEnv bare("PATH", (scratch_ / "bin").c_str());
  auto no_terminal = run(servers::run_login_on_server("box00001", "codex login"));
  ASSERT_FALSE(no_terminal);
  // The same words as for a login on this machine.
  EXPECT_EQ(no_terminal.error(), "No terminal is installed. Copy the command instead.");
}

}  // namespace
}  // namespace nolm::testing
