/*
 * Starts sign-in and update commands through a small shell program that the fixture installs as
 * x-terminal-emulator, and checks the command lines, the generated script and its output. A start
 * call wraps a command in a script and hands it to that program, which leaves its arguments, a
 * copy of the script and the script's output as files under home(). The terminal runs apart from
 * the test, so tests wait for those files before reading them. The last test needs no terminal: it
 * formats browser tabs as text lines and JSON rows.
 */
#include "accounts/terminal_commands.h"

#include <gtest/gtest.h>

#include "accounts/agent_cli.h"
#include "accounts/login_terminal.h"
#include "harness/agent_lookup.h"
#include "harness/lookup_fixture.h"
#include "harness/tab_lists.h"
#include "harness/tool_command.h"
#include "support/eventually.h"

namespace nolm::harness {
namespace {

using namespace std::chrono_literals;
using nolm::testing::eventually;
using nolm::testing::read_file;
using nolm::testing::ScopedEnv;
using testing::LookupTest;

class TerminalTest : public LookupTest {
 protected:
  // The base SetUp comes first because path_dir() and home() are used right after it. What was
  // learned about pi's auth commands is dropped so that an earlier test's pi cannot decide this
  // one's answers.
  void SetUp() override {
    LookupTest::SetUp();
    forget_pi_auth_commands_for_tests();
    // The user's terminal: records how it was started and runs the script,
    // with no one at the keyboard.
    write_program(path_dir() / "x-terminal-emulator",
                  "echo \"$PWD|$1|$2|$3\" > '" + (home() / "terminal.args").native() +
                      "'\n"
                      // Renamed into place: a reader never sees a half copy.
                      "cp \"$3\" '" +
                      (home() / "script.copying").native() + "' && mv '" +
                      (home() / "script.copying").native() + "' '" +
                      (home() / "script.copy").native() +
                      "'\n"
                      "bash \"$3\" < /dev/null > '" +
                      (home() / "terminal.out").native() +
                      "' 2>&1\n"
                      // As xterm does, whatever the script's status.
                      "exit 0");
  }
  // The script prints "Finished" after its command, and the terminal program writes terminal.args
  // and script.copy before it runs the script. Once this returns true those files can be read
  // without a further wait.
  bool terminal_done() {
    return eventually(
        [&] { return read_file(home() / "terminal.out").find("Finished") != std::string::npos; });
  }
};

// The apostrophe in the folder name is the point: it must survive quoting in both the PATH value
// and the program's path.
TEST_F(TerminalTest, TheUpdateLineQuotesThePathAndTheProgram) {
  fs::path pi = write_program(home() / "it's here/pi", "echo pi-updating");
  set_path({home() / "it's here"});
  auto line = rt_.block_on(update_terminal_command(HarnessKind::Kind::Pi));
  ASSERT_TRUE(line) << line.error();
  std::string child_path = set_child_path(pi);
  EXPECT_EQ(*line,
            "PATH=" + shell_quote(child_path) + " " + shell_quote(pi.native()) + " update --self");
  // A single-quoted shell word cannot hold an apostrophe, so the quote is closed, an escaped one
  // added and the quote reopened: it's becomes it'\''s.
  EXPECT_NE(line->find("it'\\''s here"), std::string::npos);

  // Not installed: the bare program, and the failure shows in the terminal.
  EXPECT_TRUE(
      rt_.block_on(update_terminal_command(HarnessKind::Kind::Grok))->ends_with(" 'grok' update"));
  // A name outside the six runs as the program, with no arguments.
  auto other = rt_.block_on(update_terminal_command(HarnessKind::from_id("/opt/it's/agent")));
  ASSERT_TRUE(other) << other.error();
  EXPECT_TRUE(other->ends_with(" '/opt/it'\\''s/agent'")) << *other;

  ASSERT_TRUE(rt_.block_on(update_agent_in_terminal(HarnessKind::Kind::Pi)));
  ASSERT_TRUE(terminal_done());
  // The command's own newline ends its line and the script's leading \n makes the blank one.
  // Nothing follows the last period, since read gets end of file from /dev/null and the script
  // ends.
  EXPECT_EQ(read_file(home() / "terminal.out"),
            "pi-updating\n\nFinished (exit 0). Press Enter to close.");
  std::string args = read_file(home() / "terminal.args");
  EXPECT_TRUE(args.starts_with(home().native() + "|-e|bash|")) << args;
  // The script's path is the last of four fields joined by bars; the newline that echo adds has to
  // go before the path can be compared or looked up.
  std::string script = args.substr(args.rfind('|') + 1);
  script.pop_back();
  EXPECT_TRUE(script.starts_with(fs::temp_directory_path().native() + "/nolm-login-")) << script;
  // A version 7 UUID names it: "nolm-login-" and 36 characters.
  const std::string name = fs::path(script).filename().native();
  // That is 11 + 36 + 3 = 50 characters, the last three being ".sh".
  ASSERT_EQ(name.size(), std::string("nolm-login-").size() + 36 + 3) << name;
  // In a UUID's text the version digit follows 8 digits, a hyphen, 4 digits and a hyphen, hence
  // index 14.
  EXPECT_EQ(name[std::string("nolm-login-").size() + 14], '7') << name;
  EXPECT_TRUE(name.ends_with(".sh")) << name;
  EXPECT_TRUE(eventually([&] { return !fs::exists(script); })) << "the script deletes itself";
}

TEST_F(TerminalTest, TheLoginScript) {
  // The status is saved at once because rm would overwrite $?. A failed cd exits before the
  // command, so it cannot run in the wrong folder.
  EXPECT_EQ(login_script("claude auth login", "/w/it's"),
            "cd '/w/it'\\''s' || exit 1\nclaude auth login\nstatus=$?\nrm -f -- \"$0\"\n"
            "printf '\\n%s' \"Finished (exit $status). Press Enter to close.\"\nread _\n");
  // An empty folder leaves out the cd line, and the script begins with the command.
  EXPECT_EQ(login_script("x", "").substr(0, 2), "x\n");

  fs::path folder = home() / "work's";
  fs::create_directories(folder);
  // The parentheses keep exit 4 in a subshell: it sets the status, while a bare exit would end the
  // script before its Finished line.
  ASSERT_TRUE(rt_.block_on(start_login_terminal("pwd; (exit 4)", folder.native())));
  ASSERT_TRUE(terminal_done()) << read_file(home() / "terminal.out")
                               << read_file(home() / "terminal.args");
  EXPECT_EQ(read_file(home() / "terminal.out"),
            folder.native() + "\n\nFinished (exit 4). Press Enter to close.");
  EXPECT_TRUE(read_file(home() / "terminal.args").starts_with(folder.native() + "|"));

  // With PATH reduced to a folder this test puts nothing in, no terminal can be found, and the
  // caller gets a message to show.
  ScopedEnv only_ours("PATH", (home() / "empty").c_str());
  EXPECT_EQ(rt_.block_on(start_login_terminal("x", "")).error(),
            "No terminal is installed. Copy the command instead.");
}

// Whoever opened the terminal hears once its command has ended, and not
// before: the command here ends only once the test lets it.
TEST_F(TerminalTest, ALoginTerminalTellsWhenItsCommandHasEnded) {
  const fs::path go = home() / "go";
  std::atomic<int> ended{0};
  std::atomic<bool> went{false};
  ASSERT_TRUE(rt_.block_on(start_login_terminal(
      "until [ -e " + shell_quote(go.native()) + " ]; do sleep 0.05; done", "", [&] {
        // The flag is stored before the count rises, so a test that has seen ended == 1 also sees
        // the final value of went.
        went = fs::exists(go);
        ++ended;
      })));
  // The copy appears just before the script is run, so the terminal is known to have started when
  // the count is checked to be still zero.
  ASSERT_TRUE(eventually([&] { return fs::exists(home() / "script.copy"); }));
  EXPECT_EQ(ended, 0);
  nolm::testing::write_file(go, "");
  ASSERT_TRUE(terminal_done()) << read_file(home() / "terminal.out");
  EXPECT_TRUE(eventually([&] { return ended == 1; }));
  EXPECT_TRUE(went);
}

TEST_F(TerminalTest, LoginCommands) {
  auto login = [&](HarnessKind h, std::optional<std::string> provider, std::string auth) {
    return rt_.block_on(agent_login_command(h, std::move(provider), std::move(auth)));
  };
  EXPECT_EQ(login(HarnessKind::Kind::Codex, std::nullopt, "api_key").error(),
            "Codex has no such sign-in.");
  EXPECT_EQ(login(HarnessKind::from_id("my-agent"), std::nullopt, "oauth").error(),
            "my-agent has no such sign-in.");
  // The capital letter is what gets refused; the same call with "anthropic" is accepted below.
  EXPECT_EQ(login(HarnessKind::Kind::Pi, "Anthropic", "oauth").error(),
            "Anthropic is not a provider name.");
  // Agents other than OpenCode run their own command as it is, the program
  // found through the terminal's PATH.
  EXPECT_EQ(login(HarnessKind::Kind::ClaudeCode, "", "claudeai"), "claude auth login");
  // pi too old for its own auth commands signs in inside pi.
  write_program(path_dir() / "pi", "echo 1.5.0");
  EXPECT_EQ(login(HarnessKind::Kind::Pi, "anthropic", "oauth"), "pi");
  // Also when the program lies off the server's PATH; so does Claude Code.
  fs::remove(path_dir() / "pi");
  write_program(home() / ".local/bin/pi", "echo 1.5.0");
  write_program(home() / ".local/bin/claude", "exit 0");
  // pi has moved from path_dir() to ~/.local/bin, so remembered lookups would describe the old
  // place.
  reset_lookups_for_tests();
  forget_pi_auth_commands_for_tests();
  EXPECT_EQ(login(HarnessKind::Kind::Pi, "anthropic", "oauth"), "pi");
  EXPECT_EQ(login(HarnessKind::Kind::ClaudeCode, std::nullopt, "claudeai"), "claude auth login");

  // OpenCode runs the file Nolm found, quoted.
  fs::path opencode = write_program(home() / "o'c/opencode", "echo 1.19.5");
  set_path({home() / "o'c"});
  EXPECT_EQ(login(HarnessKind::Kind::OpenCode, "zai", "oauth"),
            shell_quote(opencode.native()) + " auth login -p zai");
  // OpenCode 2 without a provider has nothing to sign in to.
  reset_lookups_for_tests();
  write_program(home() / "o'c/opencode", "echo 2.0.0");
  EXPECT_EQ(login(HarnessKind::Kind::OpenCode, std::nullopt, "oauth").error(),
            "OpenCode has no such sign-in.");

  ASSERT_TRUE(rt_.block_on(run_agent_login(HarnessKind::Kind::Grok, std::nullopt, "device", "")));
  // Waiting for the copy is enough, as the script's text is checked and not its result.
  ASSERT_TRUE(eventually([&] { return fs::exists(home() / "script.copy"); }));
  EXPECT_TRUE(read_file(home() / "script.copy").starts_with("grok login --device-auth\n"));
}

TEST(TabLists, TextAndJsonForms) {
  std::vector<TabEntry> tabs = {{1, "https://a.test/", "A page", false},
                                {7, "https://b.test/", "", true}};
  // Untitled tabs fall back to their address, which is why tab 7 shows a bare URL below.
  auto describe = [&](int32_t id) -> std::string {
    for (const auto& t : tabs) {
      if (t.id == id) return t.title.empty() ? t.url : t.title + " \u2014 " + t.url;
    }
    return "no tab";
  };
  EXPECT_EQ(tab_lines(tabs, 7, describe),
            (std::vector<std::string>{"1   A page \u2014 https://a.test/",
                                      "7 * https://b.test/ (discarded, reloads when used)"}));
  // With no active tab the star's column holds a space, so the text stays aligned: id, space,
  // space, space.
  EXPECT_EQ(tab_lines(tabs, std::nullopt, describe)[1].substr(0, 4), "7   ");
  auto objects = tab_rows(tabs, std::nullopt);
  // Unlike the text line, the row keeps the empty title as it is and gives discarded as a field.
  EXPECT_EQ(objects[1], (nlohmann::json{{"id", 7},
                                        {"active", false},
                                        {"url", "https://b.test/"},
                                        {"title", ""},
                                        {"discarded", true}}));
  EXPECT_EQ(tab_rows(tabs, 1)[0]["active"], true);
  EXPECT_TRUE(tab_lines({}, 1, describe).empty());
  EXPECT_TRUE(tab_rows({}, 1).empty());
}

}  // namespace
}  // namespace nolm::harness
