// `nolm server install`: what it finds on PATH and in the home folder, the
// sign-ins the real agents' own checks ask for, the tools named with
// --tools, the run without a terminal, the checklist on a real terminal
// (tmux), and the pinned npm install.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "cli/install.h"
#include "fake_app_fixture.h"
#include "shared/processes.h"
#include "support/eventually.h"
#include "support/source_paths.h"

namespace nolm::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(PiNeedsProvider, NewerThanOneFiveZero) {
  const std::pair<const char*, bool> cases[] = {
      {"v1.5.0", false}, {"1.5.1", true},  {"2.0.0\n", true}, {"1.6", false},   {"vv1.6.0", true},
      {"0.73.1", false}, {"1.10.0", true}, {"", false},       {"x.y.z", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(cli::pi_needs_provider(text), want) << text;
}

class ServerInstall : public ::testing::Test {
 protected:
  // The bin folder has to exist before link() can put anything in it.
  void SetUp() override {
    fs::create_directories(home_);
    fs::create_directories(bin_);
    // The desktop app's install record, and no window of it running: the
    // app runs this machine's server, and the run ends without starting one.
    write_file(dir_ / "Nolm.AppImage", "");
    fs::create_directories(home_ / ".local/share/nolm");
    write_file(home_ / ".local/share/nolm/appimage", (dir_ / "Nolm.AppImage").string());
    // The shell for the installers, and nothing else from the system.
    link("/bin/sh", "sh");
    // The fake npm script below calls these two to make ~/.local/bin and to mark its claude
    // executable.
    link("/bin/mkdir", "mkdir");
    link("/bin/chmod", "chmod");
  }
  // A symlink is made whether or not its target exists, but a name already taken in bin_ throws.
  void link(const fs::path& target, const std::string& name) {
    fs::create_symlink(target, bin_ / name);
  }
  // The interpreter is an absolute path, so a script starts even though PATH holds nothing but
  // bin_. Without the owner's execute bit it could not be run as a command.
  void script(const std::string& name, const std::string& body) {
    write_file(bin_ / name, "#!/bin/sh\n" + body);
    fs::permissions(bin_ / name, fs::perms::owner_all);
  }
  // PATH is the test's bin folder alone, so a tool installed on the host stays unseen until a test
  // links it in.
  std::map<std::string, std::optional<std::string>> env() {
    return {{"HOME", home_.string()},
            {"PATH", bin_.string()},
            {"NOLM_HOME", std::nullopt},
            {"XDG_CONFIG_HOME", std::nullopt}};
  }
  // Without a terminal: a session of its own has none.
  NolmRun install(const std::vector<std::string>& args) {
    std::vector<std::string> argv{program_path("nolm"), "server", "install"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program("/usr/bin/setsid", argv, {.env = env(), .cwd = dir_.path()});
  }
  // Declared first because home_ and bin_ are built from it, and members are initialised in the
  // order they are declared.
  TempDir dir_;
  fs::path home_ = dir_ / "home";
  fs::path bin_ = dir_ / "bin";
};

TEST_F(ServerInstall, NamedToolsAndTheRunWithoutATerminal) {
  // git is a known name, yet the one unknown name beside it stops the whole run before its first
  // line of output.
  NolmRun unknown = install({"--tools", "git,nope"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.out, "") << "nothing printed before";
  EXPECT_EQ(unknown.err,
            "nolm: unknown tool nope; pick from git, gh, claude_code, codex, pi, fx, grok, "
            "opencode, browser, ffmpeg\n");

  NolmRun browser = install({"--tools", "browser"});
  EXPECT_EQ(browser.status, 0) << "a tool on Linux: " << browser.err;

  NolmRun asked = install({});
  EXPECT_EQ(asked.status, 0) << asked.err;
  // Into a pipe: the steps without their colours and marks.
  EXPECT_TRUE(asked.out.starts_with("Nolm setup\n")) << asked.out;
  // The text looked for ends at opencode, so whatever the line says after that is left open.
  EXPECT_NE(asked.out.find("\nNot installed: git, gh, claude_code, "
                           "codex, pi, fx, grok, opencode"),
            std::string::npos)
      << asked.out;
  EXPECT_NE(asked.out.find("\nNo terminal to ask in. Run nolm server install, or name them with "
                           "--tools\n"),
            std::string::npos)
      << asked.out;
  // With no names given and nobody to ask, nothing may be installed, and the run still counts as a
  // success.
  EXPECT_EQ(asked.out.find("Installing"), std::string::npos);
  EXPECT_TRUE(asked.out.ends_with("\nDone. The Nolm app runs this machine's server.\n"))
      << asked.out;

  // Named ones install without asking, in table order; one with no
  // installer here fails with its guide and the run goes on.
  NolmRun named = install({"--install", "opencode", "--tools", "fx"});
  // Both installs fail here, and the exit status stays 0: a tool that did not install is reported
  // in the output, not through the status.
  EXPECT_EQ(named.status, 0) << named.err;
  const std::string fx =
      "\nInstalling fx\n\nfx did not install: no installer here; see https://fx.dev/docs/install\n";
  const auto at_fx = named.out.find(fx);
  EXPECT_NE(at_fx, std::string::npos) << named.out;
  // opencode came first on the command line, so finding its message after the one for fx shows
  // that the order is not the caller's.
  EXPECT_GT(named.out.find("OpenCode did not install: no installer here; see "
                           "https://opencode.ai/docs"),
            at_fx);
}

TEST_F(ServerInstall, ThePinnedNpmPackageIntoTheHomeFolder) {
  // This npm records its arguments one to a line, since printf repeats its format for each of
  // them. It then leaves a claude that exits with 1, which makes the sign-in check fail later in
  // the same run.
  script("npm",
         "printf '%s\\n' \"$@\" > \"$HOME/npm.args\"\n"
         "mkdir -p \"$HOME/.local/bin\"\n"
         "printf '#!/bin/sh\\nexit 1\\n' > \"$HOME/.local/bin/claude\"\n"
         "chmod +x \"$HOME/.local/bin/claude\"\n");
  // Kept under another name until the successful install has been checked, then renamed to npm.
  script("failing-npm", "exit 3\n");
  NolmRun run = install({"--tools", "claude_code"});
  EXPECT_EQ(run.status, 0) << run.err;
  // The whole argument list is compared, so a changed flag, prefix or pinned version has to be
  // changed here too.
  EXPECT_EQ(slurp(home_ / "npm.args"), "install\n--global\n--prefix\n" +
                                           (home_ / ".local").string() +
                                           "\n--no-audit\n--no-fund\n"
                                           "@anthropic-ai/claude-code@2.1.328\n");
  EXPECT_NE(run.out.find("\nClaude Code installed\n"), std::string::npos) << run.out;
  // Its own status check failed: the sign-in is listed.
  EXPECT_NE(run.out.find("Sign in where you have not yet\nclaude auth login\n"), std::string::npos)
      << run.out;
  // Found now, it is not installed again.
  fs::remove(home_ / "npm.args");
  // PATH still lacks ~/.local/bin, so claude can only have been found by looking in the home
  // folder itself.
  EXPECT_NE(install({"--tools", "claude_code"}).out.find("Found\nClaude Code"), std::string::npos);
  // The record was deleted before this second run, so its absence shows that npm was not called
  // again.
  EXPECT_FALSE(fs::exists(home_ / "npm.args"));

  fs::remove(bin_ / "npm");
  fs::rename(bin_ / "failing-npm", bin_ / "npm");
  NolmRun failed = install({"--tools", "codex"});
  EXPECT_EQ(failed.status, 0) << failed.err;
  // The exit code of the script, 3, has to reach the message unchanged.
  EXPECT_NE(failed.out.find("Codex did not install: exit code: 3\n"), std::string::npos)
      << failed.out;
  // The shell kills itself, so npm ends by a signal and has no exit code. The message must then
  // name the signal.
  script("npm", "kill -9 $$\n");
  EXPECT_NE(install({"--tools", "pi"}).out.find("pi did not install: signal 9\n"),
            std::string::npos);
}

const fs::path kAgents = fs::path(NOLM_SOURCE_DIR) / "tests/peers/agents/node_modules/.bin";

TEST_F(ServerInstall, FindsTheRealToolsAndAsksTheirOwnSignInChecks) {
  link("/usr/bin/git", "git");
  link("/usr/bin/gh", "gh");
  // Agents installed as node scripts look node up on PATH, which holds only what is linked here.
  link("/usr/bin/node", "node");
  for (const char* agent : {"claude", "codex", "pi"}) link(kAgents / agent, agent);
  NolmRun run = install({});
  EXPECT_EQ(run.status, 0) << run.err;
  // This list uses display names in table order, while the one for missing tools uses the names
  // that --tools takes.
  EXPECT_NE(run.out.find("Found\ngit, GitHub CLI, Claude Code, Codex, pi"), std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("Not installed: fx, grok, opencode"), std::string::npos) << run.out;
  // Signed out everywhere; pi 0.73.1 is older than the provider sign-in.
  EXPECT_NE(
      run.out.find(
          "Sign in where you have not yet\nclaude auth login\ncodex login\npi\ngh auth login\n"),
      std::string::npos)
      << run.out;
  // A sign-in command is listed only for a tool that was found.
  EXPECT_EQ(run.out.find("fx login"), std::string::npos) << "fx is not there: " << run.out;
}

TEST_F(ServerInstall, TheRealNpmWithoutANetworkFailsAndTheServerStillStarts) {
  // GTEST_SKIP returns from the test, so nothing below runs without root.
  if (::geteuid() != 0) GTEST_SKIP() << "a network namespace of its own needs root";
  link("/usr/bin/node", "node");
  link("/usr/bin/npm", "npm");
  // Without the desktop app's record the run has to start a server itself, which the other tests
  // avoid.
  fs::remove(home_ / ".local/share/nolm/appimage");
  const fs::path data = dir_ / "data";
  auto e = env();
  e["NOLM_HOME"] = data.string();
  // With retries left on, npm would wait and try the unreachable registry again before failing.
  e["npm_config_fetch_retries"] = "0";
  e["npm_config_update_notifier"] = "false";
  // Loopback only: the server listens, the registry is out of reach.
  NolmRun run = run_program(
      "/usr/bin/unshare",
      {"-n", "/bin/sh", "-c",
       "/usr/sbin/ip link set lo up && exec /usr/bin/setsid \"$0\" server install --tools codex",
       program_path("nolm")},
      {.env = e, .cwd = dir_.path()});
  // Stays 0 when the file is missing or holds fewer than two line feeds.
  uint32_t pid = 0;
  {
    std::string text = slurp(data / "serve-port");
    // The pid stands on the third line. For "a\nb\n42\n" the first line feed is at 1 and the
    // second at 3, so the number is read from 4. With no line feed at all, npos + 1 wraps to 0 and
    // the search again finds nothing.
    size_t second = text.find('\n', text.find('\n') + 1);
    if (second != std::string::npos)
      pid = static_cast<uint32_t>(std::atol(text.c_str() + second + 1));
  }
  // The server outlives the run that started it, so it is ended here, ahead of the checks.
  if (pid != 0) shared::kill_process_tree(pid);
  EXPECT_EQ(run.status, 0) << run.err << run.out;
  // The number is left out because it is the real npm's own choice.
  EXPECT_NE(run.out.find("Codex did not install: exit code: "), std::string::npos) << run.out;
  // The start's lines are the step's, not a column of their own inside it.
  EXPECT_TRUE(
      run.out.ends_with("\nServer running in the background\nnolm server "
                        "status\nIt starts again each time you sign in.\nDone.\n"))
      << run.out;
  // A pid in the file shows that a server really came up, beyond the lines that announce it.
  EXPECT_NE(pid, 0u);
}

// A tmux server of its own on a socket in the test's folder, ended with it.
class ChecklistTerminal {
 public:
  explicit ChecklistTerminal(const fs::path& folder) : socket_(folder / "tmux.sock") {}
  // Runs on an early return from a failed ASSERT too, and ends the trailing sleep along with the
  // session. The fixture's folder outlives this object, so the socket is still there to reach.
  ~ChecklistTerminal() { tmux("kill-server"); }
  // The empty config keeps a developer's own tmux settings out. The fixed size of 160 by 50 gives
  // the long lines room to stay whole, as the tests search for them unbroken.
  void start(const std::string& command) {
    tmux("-f /dev/null new-session -d -x 160 -y 50 " + quoted(command));
  }
  // The visible pane comes back as plain text, without colour codes.
  std::string screen() {
    return run_text("tmux -S " + quoted(socket_.string()) + " capture-pane -p");
  }
  // Left unquoted on purpose: "j Space" has to reach tmux as two keys.
  void keys(const std::string& keys) { tmux("send-keys " + keys); }
  // Keys are sent without waiting for nolm to act on them, so a test waits here for their effect
  // before it reads the screen.
  bool shows(const std::string& text, std::chrono::milliseconds limit = 20s) {
    // Each look runs tmux.
    return eventually([&] { return screen().find(text) != std::string::npos; }, limit, 50ms);
  }

 private:
  // Wraps text as one shell word. A quote inside closes the string, adds an escaped quote and
  // opens it again, so it's becomes 'it'\''s'.
  static std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  }
  void tmux(const std::string& args) {
    run_text("tmux -S " + quoted(socket_.string()) + " " + args + " 2>&1");
  }
  fs::path socket_;
};

TEST_F(ServerInstall, TheChecklistOnATerminal) {
  ChecklistTerminal terminal(dir_.path());
  // env -i covers nolm alone; the commands after it run in the pane's shell. stty records the
  // terminal modes nolm left behind, and the sleep keeps the pane open for reading.
  const std::string command = "env -i HOME=" + home_.string() + " PATH=" + bin_.string() +
                              " TERM=xterm " + program_path("nolm") + " server install 2>" +
                              (dir_ / "err").string() + "; echo exit=$?; stty -a > " +
                              (dir_ / "stty").string() + "; sleep 60";
  terminal.start(command);
  ASSERT_TRUE(terminal.shows("Install what is missing (space to pick, enter to install)"))
      << terminal.screen();
  EXPECT_NE(terminal.screen().find("\u25fc git (Nolm needs it)"), std::string::npos)
      << "git starts chosen: " << terminal.screen();
  EXPECT_NE(terminal.screen().find("\u25fb GitHub CLI"), std::string::npos);
  // Up from the first is the last; down from the last is the first.
  terminal.keys("k");
  terminal.keys("Space");
  ASSERT_TRUE(terminal.shows("\u25fc ffmpeg")) << terminal.screen();
  // Back on git, the space clears its mark: the tool Nolm needs starts chosen but can be unpicked.
  terminal.keys("j");
  terminal.keys("Space");
  ASSERT_TRUE(terminal.shows("\u25fb git (Nolm needs it)")) << terminal.screen();
  std::string frame = terminal.screen();
  size_t titles = 0;
  for (size_t at = frame.find("Install what is missing"); at != std::string::npos;
       at = frame.find("Install what is missing", at + 1))
    ++titles;
  EXPECT_EQ(titles, 1u) << "each frame replaces the last: " << frame;
  // Keys typed faster than they are read arrive in one read: each counts.
  terminal.keys("j Space");
  ASSERT_TRUE(terminal.shows("\u25fc GitHub CLI")) << terminal.screen();
  // Leaving with q must give status 1, a closing frame marked as cancelled and one line on stderr.
  terminal.keys("q");
  ASSERT_TRUE(terminal.shows("exit=1")) << terminal.screen();
  const std::string done = terminal.screen();
  EXPECT_NE(done.find("\u25a0  Install what is missing"), std::string::npos) << done;
  EXPECT_NE(done.find("\u2502  cancelled"), std::string::npos) << done;
  EXPECT_EQ(slurp(dir_ / "err"), "nolm: cancelled\n");
  // exit=1 is printed before stty runs, so its file may not be there yet. The word matches in
  // "-icanon" too, so the wait ends in either state and the checks below decide.
  ASSERT_TRUE(Program::wait_for_file_text(dir_ / "stty", "icanon"));
  const std::string modes = slurp(dir_ / "stty");
  EXPECT_EQ(modes.find("-icanon"), std::string::npos) << modes;
  // stty puts a minus before a mode that is off. The space after the word keeps -echonl and
  // -echoprt from matching.
  EXPECT_EQ(modes.find("-echo "), std::string::npos) << modes;
  EXPECT_EQ(modes.find("-isig"), std::string::npos) << modes;
}

TEST_F(ServerInstall, EnterAtOnceInstallsGitAlone) {
  ChecklistTerminal terminal(dir_.path());
  terminal.start("env -i HOME=" + home_.string() + " PATH=" + bin_.string() + " TERM=xterm " +
                 program_path("nolm") + " server install; echo exit=$?; sleep 60");
  ASSERT_TRUE(terminal.shows("(space to pick, enter to install)")) << terminal.screen();
  terminal.keys("Enter");
  ASSERT_TRUE(terminal.shows("exit=0")) << terminal.screen();
  const std::string done = terminal.screen();
  EXPECT_NE(done.find("\u25c7  Install what is missing"), std::string::npos) << done;
  // The line feed straight after the text shows that the line names git and nothing more.
  EXPECT_NE(done.find("\u2502  git (Nolm needs it)\n"), std::string::npos) << done;
  EXPECT_NE(done.find("Installing git"), std::string::npos) << done;
  // No apt is linked into bin_, so git cannot be installed, and the run still finishes with status
  // 0.
  EXPECT_NE(done.find("git did not install: this installs with apt alone; use your package "
                      "manager"),
            std::string::npos)
      << done;
  EXPECT_EQ(done.find("Installing GitHub CLI"), std::string::npos) << done;
  EXPECT_NE(done.find("Done. The Nolm app runs this machine's server."), std::string::npos);
}

}  // namespace
}  // namespace nolm::testing
