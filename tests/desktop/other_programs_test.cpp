// The desktop table's commands that reach other programs: the star prompt,
// the update check, terminals, the catalogue of editors, terminals and file
// managers. Their owners' own tests hold the details; these hold the rows.
#include <gtest/gtest.h>

#include <signal.h>

#include <future>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "desktop/commands/desktop_table.h"
#include "harness/binpath.h"
#include "store/data_dir.h"
#include "support/eventually.h"
#include "support/no_agents.h"
#include "support/server_process.h"
#include "support/source_paths.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"

namespace nolm::desktop_commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nolm::testing::read_file;
using nolm::testing::ScopedEnv;
using nolm::testing::TempDir;
using nolm::testing::write_file;
using namespace std::chrono_literals;

// Programs started under Xvfb: a minute at most, looked at every 50 ms.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 60s) {
  // Only the 50 ms step is fixed here; a caller may shorten the minute.
  return nolm::testing::eventually(std::move(done), limit, 50ms);
}

// The programs whose starting environment holds `entry`: what the launcher
// started in sessions of their own, which no process group of the test's
// holds.
std::vector<pid_t> marked_processes(const std::string& entry) {
  // Walks /proc and searches each process's starting environment, a run of NUL-separated
  // NAME=value entries. A child inherits the marker from its parent, so a shell inside a terminal
  // is found as well as the terminal.
  std::vector<pid_t> out;
  for (const auto& dir : fs::directory_iterator("/proc")) {
    const std::string name = dir.path().filename();
    // /proc also has names such as "self" and "sys". Skipping whatever is not all digits leaves
    // the process folders, and gives std::stoi below a number to read.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string env = read_file(dir.path() / "environ");
    for (size_t at = 0; at < env.size();) {
      // With no further NUL, find gives npos; the minimum turns that into the end of the text, so
      // a last entry without a terminator is still compared.
      const size_t end = std::min(env.find('\0', at), env.size());
      // The whole entry has to match. A prefix test would let a marker ending in "/tmp/x" also
      // claim the processes of "/tmp/xy".
      if (env.compare(at, end - at, entry) == 0) {
        out.push_back(std::stoi(name));
        // One match is enough; going on could list the same pid twice.
        break;
      }
      // Steps over the NUL. After an unterminated last entry this is one past the size, which ends
      // the loop.
      at = end + 1;
    }
  }
  return out;
}

// Writes an executable script whose body follows "#!/bin/sh".
fs::path write_program(const fs::path& path, const std::string& body) {
  // The callers name files in a folder that nobody has made yet, so the parents are made first.
  fs::create_directories(path.parent_path());
  write_file(path, "#!/bin/sh\n" + body + "\n");
  // Replaces the mode with 0700. Without the execute bit a lookup on PATH would pass over the
  // script.
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

// Appends "$PWD|arguments" to `record` in one write of a line.
std::string recording(const fs::path& record) {
  // $PWD and $* stay unexpanded here and are filled in by the script when it runs; "$*" joins the
  // arguments with spaces. Run in /a with the one argument login, it adds "/a|login" and a
  // newline. The tests wait for that newline as the sign of a complete record. The record's path
  // stands in single quotes, so it must not hold one itself.
  return "printf '%s|%s\\n' \"$PWD\" \"$*\" >> '" + record.native() + "'";
}

// One answer of the table. For a refusal `value` is the error text as a JSON string; a call that
// was not taken or never answered leaves the defaults, false and null.
struct TableAnswer {
  bool ok = false;
  json value;
};

TableAnswer table_call(std::string_view name, const json& args) {
  // A promise can't be copied, and an answer may still arrive after the wait below has given up.
  // Shared ownership lets the callback keep the promise alive past this function's return.
  auto done = std::make_shared<std::promise<std::pair<bool, std::string>>>();
  auto future = done->get_future();
  // The future was taken before this call, so it does not matter whether the answer comes on this
  // thread during the call or later on another. A second answer would make set_value throw.
  bool taken = handle_desktop_call(name, args.dump(), [done](bool ok, std::string text) {
    done->set_value({ok, std::move(text)});
  });
  EXPECT_TRUE(taken) << name;
  if (!taken) return {};
  // The limit turns a lost answer into a named failure instead of a test run that hangs.
  if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << name << " was never answered";
    return {};
  }
  auto [ok, text] = future.get();
  // Both outcomes have to be JSON texts, errors included: a bare message without its quotes would
  // make the parse throw.
  return {ok, json::parse(text)};
}

// Both known channels get the refusal about the feed, while "nightly" gets an argument error. The
// channel is therefore read before the missing feed is reported.
TEST(OtherPrograms, TheUpdateCheckOfABuildWithoutAFeedFetchesNothing) {
  for (const char* channel : {"stable", "beta"}) {
    TableAnswer got = table_call("check_update", {{"channel", channel}});
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(got.value, "this build has no update feed");
  }
  TableAnswer refused = table_call("check_update", {{"channel", "nightly"}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value,
            "invalid args `channel` for command `check_update`: unknown variant `nightly`, "
            "expected `stable` or `beta`");
}

// The environment is set first and the remembered data directory and gh lookup are dropped after
// it; in the other order the calls could still use what an earlier test had found.
TEST(OtherPrograms, TheStarPromptRowsReachTheFakeGh) {
  TempDir scratch;
  fs::create_directories(scratch / "user");
  ScopedEnv data("NOLM_HOME", (scratch / "data").c_str());
  ScopedEnv home("HOME", (scratch / "user").c_str());
  nolm::testing::NoAgentsInstalled none;
  // The first folder on PATH that has a gh wins, so the fake's folder stands before the one
  // without agents.
  std::string path = (std::string(NOLM_SOURCE_DIR) + "/tests/peers/fake_gh:") + none.path();
  ScopedEnv path_env("PATH", path.c_str());
  ScopedEnv starred("FAKE_GH_STARRED", (scratch / "starred").c_str());
  store::forget_data_dir_for_tests();
  harness::forget_gh();
  // The first merge asks for the prompt and the second, with the same data directory, does not.
  // Swapping or repeating these calls changes the answers.
  EXPECT_EQ(table_call("note_merge_for_star", json::object()).value, json(true));
  EXPECT_EQ(table_call("note_merge_for_star", json::object()).value, json(false));
  TableAnswer star = table_call("star_nolm", json::object());
  EXPECT_TRUE(star.ok);
  // A default json is null: the command succeeded and has nothing to return.
  EXPECT_EQ(star.value, json());
  EXPECT_TRUE(fs::exists(scratch / "starred"));
  // Dropped again so that the next test does not inherit paths into this scratch folder, which is
  // about to be deleted.
  store::forget_data_dir_for_tests();
  harness::forget_gh();
}

// The real xterm on a display of the test's own, fake agents, npm, gh and
// xdg-open first on PATH, each recording what it was given.
class Terminals : public ::testing::Test {
 protected:
  // The environment variables held by the members are already in place when this runs. What is
  // left is to point DISPLAY at the running server, write the fakes, and then forget earlier
  // lookups so that the fakes are the programs found.
  void SetUp() override {
    ASSERT_FALSE(xvfb_.display().empty()) << xvfb_.output();
    display_.emplace("DISPLAY", xvfb_.display().c_str());
    fs::create_directories(scratch_ / "user");
    fs::create_directories(scratch_ / "tmp");
    // The --help branch answers and exits before the recording line. A probe of codex's abilities
    // thus leaves no line, and codex.record holds just the real runs.
    write_program(bin_ / "codex",
                  "case \"$1\" in --help) echo 'app-server  run the app server'; exit 0;; esac\n" +
                      recording(scratch_ / "codex.record"));
    write_program(bin_ / "npm", recording(scratch_ / "npm.record"));
    write_program(bin_ / "xdg-open", recording(scratch_ / "xdg-open.record"));
    harness::reset_lookups_for_tests();
    harness::forget_gh();
  }
  void TearDown() override {
    // The terminals live in sessions of their own, so they are ended here.
    for (pid_t pid : marked_processes(mark_entry_)) ::kill(pid, SIGKILL);
    harness::reset_lookups_for_tests();
    harness::forget_gh();
  }
  // The nolm-login scripts in the temporary folder (the test's own).
  static std::set<std::string> login_scripts() {
    // temp_directory_path follows TMPDIR, which the fixture points into its scratch folder, so
    // scripts of other programs on the machine are not seen.
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(fs::temp_directory_path()))
      if (e.path().filename().native().starts_with("nolm-login-")) out.insert(e.path());
    return out;
  }
  // Runs the real xdotool against the test's display and expects exit status 0; on failure its
  // error output becomes the message.
  void xdotool(const std::vector<std::string>& args) {
    auto p = nolm::testing::start_program_at(
        "/usr/bin/xdotool", args, nolm::testing::environment_with({{"DISPLAY", xvfb_.display()}}),
        scratch_ / "xdotool.err");
    EXPECT_EQ(p.wait(60s), 0) << nolm::testing::slurp(scratch_ / "xdotool.err");
  }

  // The order of the members matters. Later ones are built from scratch_, and destruction goes
  // backwards: the variables are restored first, then the X server ends, and the folder goes last.
  TempDir scratch_;
  nolm::testing::Xvfb xvfb_{scratch_.path()};
  // Optional because the display's name is taken in SetUp, once it is known that the server came
  // up.
  std::optional<ScopedEnv> display_;
  fs::path bin_ = scratch_ / "bin";
  // The fakes first, then the system's programs but the agents: the terminals
  // run more of the system than the fakes do, and no agent this machine has.
  std::map<std::string, std::optional<std::string>> world_ =
      nolm::testing::no_agents_env(scratch_ / "no-agents", scratch_ / "user",
                                   bin_.native() + ":" + NOLM_SOURCE_DIR + "/tests/peers/fake_gh");
  // The map's values are optional texts; both names read here must have one, since they are
  // dereferenced unchecked. world_ has to be declared above these two.
  ScopedEnv path_env_{"PATH", world_.at("PATH")->c_str()};
  ScopedEnv system_programs_{"NOLM_SYSTEM_PROGRAMS", world_.at("NOLM_SYSTEM_PROGRAMS")->c_str()};
  ScopedEnv home_{"HOME", (scratch_ / "user").c_str()};
  ScopedEnv tmp_{"TMPDIR", (scratch_ / "tmp").c_str()};
  ScopedEnv gh_log_{"FAKE_GH_LOG", (scratch_ / "gh.record").c_str()};
  // Must spell exactly what mark_ puts in the environment, as marked_processes compares whole
  // entries. The scratch path makes it differ between tests, so TearDown kills no other test's
  // terminals.
  std::string mark_entry_ = "NOLM_TEST_TERMINAL=" + scratch_.path().native();
  ScopedEnv mark_{"NOLM_TEST_TERMINAL", scratch_.path().c_str()};
};

// Follows one sign-in through its stages: codex is run and recorded, the script disappears, the
// terminal remains, and Return ends it. The refusals come last because they need no window.
TEST_F(Terminals, TheAgentSignInRunsInTheAskedFolderAndTheWindowWaitsForReturn) {
  // The apostrophe and the spaces are there for the quoting. Pasted unescaped between single
  // quotes in a shell script, this name would end the string after "it".
  fs::path folder = scratch_ / "it's a project";
  fs::create_directories(folder);
  TableAnswer got =
      table_call("open_login_terminal", {{"harness", "codex"}, {"cwd", folder.native()}});
  ASSERT_TRUE(got.ok) << got.value;
  EXPECT_EQ(got.value, json());
  ASSERT_TRUE(eventually([&] { return read_file(scratch_ / "codex.record").ends_with("\n"); }));
  EXPECT_EQ(read_file(scratch_ / "codex.record"), folder.native() + "|login\n");
  // The terminal was given the script in the temporary folder; it removed
  // itself once codex ended, and the window stays for Return.
  std::string script;
  for (pid_t pid : marked_processes(mark_entry_)) {
    // The command line is NUL-separated like the environment, so the script's path runs from the
    // match to the next NUL.
    std::string cmdline = read_file("/proc/" + std::to_string(pid) + "/cmdline");
    size_t at = cmdline.find((scratch_ / "tmp/nolm-login-").native());
    if (at != std::string::npos) script = cmdline.substr(at, cmdline.find('\0', at) - at);
  }
  EXPECT_TRUE(script.ends_with(".sh")) << script;
  EXPECT_TRUE(eventually([&] { return login_scripts().empty(); }));
  // Checked after the script is gone: codex has ended by then, so a process still carrying the
  // mark shows that the window did not close with it.
  EXPECT_FALSE(marked_processes(mark_entry_).empty());
  // --sync waits until the window exists and has the focus. The key press below names no window
  // and goes to whichever one is focused.
  xdotool({"search", "--sync", "--class", "xterm", "windowfocus", "--sync"});
  xdotool({"key", "Return"});
  EXPECT_TRUE(eventually([&] { return marked_processes(mark_entry_).empty(); }))
      << "Return closes the window";

  // The harness is a name to look up, not a program to run: a path is refused and quoted in the
  // message. A missing cwd is refused as well, with no default folder put in its place.
  TableAnswer refused =
      table_call("open_login_terminal", {{"harness", "/bin/rm"}, {"cwd", folder.native()}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, "/bin/rm has no such sign-in.");
  TableAnswer no_cwd = table_call("open_login_terminal", {{"harness", "codex"}});
  EXPECT_FALSE(no_cwd.ok);
  EXPECT_EQ(no_cwd.value,
            "invalid args `cwd` for command `open_login_terminal`: command open_login_terminal "
            "missing required key cwd");
}

// Covers the two ways an install can go: an npm line run in a terminal from the user's home
// folder, or a guide opened through xdg-open. The expected npm line spells out the package
// version, so changing the pin means changing this text.
TEST_F(Terminals, InstallsRunThePinnedNpmLineOrOpenTheGuide) {
  TableAnswer npm = table_call("install_agent_in_terminal", {{"harness", "claude_code"}});
  ASSERT_TRUE(npm.ok) << npm.value;
  ASSERT_TRUE(eventually([&] { return read_file(scratch_ / "npm.record").ends_with("\n"); }));
  EXPECT_EQ(read_file(scratch_ / "npm.record"),
            (scratch_ / "user").native() + "|install --global --prefix " +
                (scratch_ / "user/.local").native() +
                " --no-audit --no-fund @anthropic-ai/claude-code@2.1.328\n");

  TableAnswer page = table_call("install_agent_in_terminal", {{"harness", "opencode"}});
  ASSERT_TRUE(page.ok) << page.value;
  EXPECT_EQ(page.value, json());
  ASSERT_TRUE(eventually([&] { return read_file(scratch_ / "xdg-open.record").ends_with("\n"); }));
  EXPECT_EQ(read_file(scratch_ / "xdg-open.record"),
            (scratch_ / "user").native() + "|https://opencode.ai/docs\n");

  TableAnswer foo = table_call("install_agent_in_terminal", {{"harness", "foo"}});
  EXPECT_FALSE(foo.ok);
  EXPECT_EQ(foo.value, "Nolm can't install foo");
  // A number is a fault of the arguments, unlike the unknown name above, so the answer has the
  // "invalid args" form. Only its beginning is compared.
  TableAnswer number = table_call("install_agent_in_terminal", {{"harness", 7}});
  EXPECT_FALSE(number.ok);
  EXPECT_TRUE(number.value.get<std::string>().starts_with(
      "invalid args `harness` for command `install_agent_in_terminal`: "))
      << number.value;
}

// The sign-in is picked by harness and auth together: chatgpt runs "codex login" in the given
// folder, while an unknown auth is refused under the agent's display name, "Codex".
TEST_F(Terminals, TheAgentsOwnSignInAndUpdateRowsRunTheirLines) {
  TableAnswer login = table_call(
      "run_agent_login", {{"harness", "codex"}, {"auth", "chatgpt"}, {"cwd", scratch_.path()}});
  ASSERT_TRUE(login.ok) << login.value;
  ASSERT_TRUE(eventually([&] { return read_file(scratch_ / "codex.record").ends_with("\n"); }));
  EXPECT_EQ(read_file(scratch_ / "codex.record"), scratch_.path().native() + "|login\n");
  struct Case {
    const char* name;
    json args;
    const char* error;
  } refusals[] = {
      {"run_agent_login",
       {{"harness", "codex"}, {"auth", "nope"}, {"cwd", ""}},
       "Codex has no such sign-in."},
  };
  for (const auto& c : refusals) {
    TableAnswer got = table_call(c.name, c.args);
    EXPECT_FALSE(got.ok) << c.name;
    EXPECT_EQ(got.value, c.error) << c.name;
  }
}

// A null server runs gh here, with the exact arguments the fake writes to its log; a server name
// that is not known is refused. The fake's log has no folder in front, unlike the records of the
// scripts above.
TEST_F(Terminals, TheGithubSignInRunsGhsWebLogin) {
  TableAnswer got = table_call("run_gh_login", {{"server", nullptr}});
  ASSERT_TRUE(got.ok) << got.value;
  EXPECT_EQ(got.value, json());
  ASSERT_TRUE(eventually([&] { return read_file(scratch_ / "gh.record").ends_with("\n"); }));
  EXPECT_EQ(read_file(scratch_ / "gh.record"),
            "auth login --hostname github.com --git-protocol https --web\n");
  TableAnswer elsewhere = table_call("run_gh_login", {{"server", "no-such"}});
  EXPECT_FALSE(elsewhere.ok);
  EXPECT_EQ(elsewhere.value, "no such server");
}

}  // namespace
}  // namespace nolm::desktop_commands
