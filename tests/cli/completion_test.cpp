// `nolm completion`: each script of the real tree loads in the real shell
// with nothing on standard error and completes the tree; a tree whose texts
// hold shell syntax runs none of it; and the token prompt of `machine add`
// at a terminal keeps the token off the screen.

#include <gtest/gtest.h>

#include "cli/completion.h"
#include "fake_app_fixture.h"
#include "tmux.h"

namespace nolm::testing {
namespace {

namespace fs = std::filesystem;

class Completion : public Cli {
 protected:
  // The script of the real tree, in a file.
  fs::path script(const std::string& shell) {
    auto run = nolm({"completion", shell});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    const fs::path path = dir_ / ("nolm." + shell);
    write_file(path, run.out);
    return path;
  }
  NolmRun shell(const std::string& program, const std::vector<std::string>& args) {
    return run_program(program, args,
                       {.env = {{"HOME", dir_.path().string()},
                                {"XDG_CONFIG_HOME", (dir_ / "config").string()},
                                {"XDG_DATA_HOME", (dir_ / "data").string()}},
                        .cwd = dir_.path()});
  }
  // What bash's completion function offers for the words, the last one being typed.
  NolmRun bash_offers(const fs::path& path, const std::string& words) {
    return shell("/bin/bash",
                 {"-c", "source '" + path.string() + "'; COMP_WORDS=(" + words +
                            "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _nolm; printf '%s\\n' "
                            "\"${COMPREPLY[@]}\""});
  }
  NolmRun fish_offers(const fs::path& path, const std::string& line) {
    return shell("/usr/bin/fish",
                 {"--no-config", "-c",
                  "source '" + path.string() + "'; complete -C '" + line + "' | cut -f1"});
  }
};

std::string lines(const std::vector<std::string>& words) {
  std::string text;
  for (const auto& w : words) text += w + "\n";
  return text;
}
const std::vector<std::string> kShells = {"bash", "elvish", "fish", "powershell", "zsh"};

TEST_F(Completion, BashAndFishCompleteTheRealTree) {
  const fs::path bash = script("bash");
  auto session = bash_offers(bash, "nolm ses");
  EXPECT_EQ(session.err, "");
  EXPECT_EQ(session.out, "session\n");
  auto shells = bash_offers(bash, "nolm completion ''");
  EXPECT_EQ(shells.err, "");
  EXPECT_EQ(shells.out, lines(kShells));
  // A value set of an option, and files for a path.
  write_file(dir_ / "token-here", "");
  auto file = bash_offers(bash, "nolm machine add --token-file token-");
  EXPECT_EQ(file.out, "token-here\n");

  const fs::path fish = script("fish");
  auto fish_session = fish_offers(fish, "nolm ses");
  EXPECT_EQ(fish_session.err, "");
  EXPECT_EQ(fish_session.out, "session\n");
  auto fish_shells = fish_offers(fish, "nolm completion ");
  EXPECT_EQ(fish_shells.err, "");
  EXPECT_EQ(fish_shells.out, lines(kShells));
  auto deeper = fish_offers(fish, "nolm machine ");
  EXPECT_NE(deeper.out.find("add\n"), std::string::npos) << deeper.out;
  EXPECT_NE(deeper.out.find("disconnect\n"), std::string::npos) << deeper.out;
}

// What bash offers after each kind of argument, each completion in the same
// shell: the first one defines the function that the script only reads.
TEST_F(Completion, BashOffersWhatEachArgumentTakes) {
  cli::CompletionCommand root{.name = "nolm"};
  cli::CompletionCommand add{.name = "add"};
  add.options = {
      {.name = "--name", .short_name = "-n", .takes_value = true},
      {.name = "--via", .takes_value = true, .value = {.values = {"relay", "tailscale"}}},
      {.name = "--from", .takes_value = true, .value = {.path = true}},
      {.name = "--json"}};
  add.positionals = {{}, {.path = true}};
  cli::CompletionCommand share{.name = "share"};
  share.positionals = {{.values = {"on", "off"}}};
  root.subcommands = {add, share};
  const fs::path path = dir_ / "tree.bash";
  write_file(path, cli::completion_script(root, "bash"));
  write_file(dir_ / "tree-file", "");

  const std::pair<std::string, std::string> cases[] = {
      {"nolm ''", "add share"},
      {"nolm add --name ''", ""},  // a value nothing is offered for
      {"nolm add -n tr", ""},
      {"nolm add --via ''", "relay tailscale"},
      {"nolm add --from tree-", "tree-file"},
      {"nolm add tree-", "tree-file"},  // the file argument
      {"nolm add --", "--name --via --from --json"},
      {"nolm add --json -", "--name -n --via --from --json"},
      {"nolm share o", "on off"},
      {"nolm share --via ''", "on off"},  // another command's option
  };
  std::string program = "source '" + path.string() + "'\n";
  for (const auto& [words, offered] : cases) {
    program += "COMP_WORDS=(" + words +
               "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); COMPREPLY=(); _nolm; echo "
               "\"${COMPREPLY[*]}\"\n";
  }
  auto run = shell("/bin/bash", {"-c", program});
  EXPECT_EQ(run.err, "");
  std::string expected;
  for (const auto& [words, offered] : cases) expected += offered + "\n";
  EXPECT_EQ(run.out, expected);
}

TEST_F(Completion, HiddenTopLevelCommandsCarryNoText) {
  auto fish = read_file(script("fish"));
  for (const char* hidden : {"new", "ls", "send", "setup", "serve", "service", "tunnel"}) {
    const std::string at_top = "= nolm' -a '" + std::string(hidden) + "'";
    auto line_at = fish.find(at_top + "\n");
    EXPECT_NE(line_at, std::string::npos) << hidden << " bare at the top";
  }
  EXPECT_NE(fish.find("= nolm__server' -a 'assistant' -d 'Connect Grok, Claude or ChatGPT"),
            std::string::npos);
  EXPECT_NE(fish.find("-a 'session' -d 'Start, list and message sessions"), std::string::npos);

  auto tcsh = nolm({"completion", "tcsh"});
  EXPECT_EQ(tcsh.status, 2);
  EXPECT_EQ(tcsh.out, "");
  EXPECT_EQ(nolm({"completion"}).status, 2);
  for (const auto& shell : kShells) {
    auto run = nolm({"completion", shell});
    EXPECT_EQ(run.status, 0) << shell;
    EXPECT_NE(run.out.find("nolm"), std::string::npos) << shell;
  }
  EXPECT_EQ(nolm({"--machine", "b", "completion", "bash"}).status, 1);
}

// Texts that a shell would run inside double quotes.
cli::CompletionCommand hostile_tree(const fs::path& mark) {
  const std::string touch = "touch " + mark.string();
  const std::string text = "run $(" + touch + ") and `" + touch + "`, 'single' \"double\" $HOME\n" +
                           "second line; " + touch + " \\";
  cli::CompletionCommand root{.name = "nolm", .about = text};
  root.options.push_back({.name = "--flag", .help = text});
  root.options.push_back(
      {.name = "--shell", .help = text, .takes_value = true, .value = {.values = {"bash", "zsh"}}});
  cli::CompletionCommand sub{.name = "session", .about = text};
  sub.options.push_back({.name = "--json", .short_name = "-j", .help = text});
  root.subcommands.push_back(sub);
  root.subcommands.push_back({.name = "server", .about = "It’s ‘curly’ " + text});
  return root;
}

TEST_F(Completion, ScriptsHoldEveryTextAsALiteral) {
  const fs::path mark = dir_ / "ran";
  const auto tree = hostile_tree(mark);
  std::map<std::string, fs::path> scripts;
  for (const auto& shell : kShells) {
    scripts[shell] = dir_ / ("hostile." + shell);
    const std::string text = cli::completion_script(tree, shell);
    EXPECT_EQ(text.find("ran $("), std::string::npos);
    write_file(scripts[shell], text);
  }
  auto bash = bash_offers(scripts["bash"], "nolm s");
  EXPECT_EQ(bash.err, "");
  EXPECT_EQ(bash.out, "session\nserver\n");
  auto fish = shell("/usr/bin/fish", {"--no-config", "-c",
                                      "source '" + scripts["fish"].string() +
                                          "'; complete -C 'nolm '; complete -C 'nolm --'"});
  EXPECT_EQ(fish.err, "");
  EXPECT_NE(fish.out.find("session\trun $(touch"), std::string::npos) << fish.out;
  auto zsh = shell("/usr/bin/zsh",
                   {"-f", "-c",
                    "autoload -U compinit; compinit -u -d " + (dir_ / "zcompdump").string() +
                        "; source '" + scripts["zsh"].string() + "'"});
  EXPECT_EQ(zsh.err, "");
  EXPECT_FALSE(fs::exists(mark));

  // zsh and elvish complete at a terminal.
  {
    Terminal zsh_term(dir_.path(), "/usr/bin/zsh -f", {{"HOME", dir_.path().string()}});
    zsh_term.type("autoload -U compinit; compinit -u -d " + (dir_ / "zcompdump").string() +
                  "; source " + scripts["zsh"].string() + " && echo lo''aded");
    zsh_term.keys({"Enter"});
    ASSERT_TRUE(zsh_term.shows("loaded")) << zsh_term.screen();
    zsh_term.type("nolm ");
    // The first Tab takes the common start, the second lists.
    zsh_term.keys({"Tab"});
    zsh_term.keys({"Tab"});
    EXPECT_TRUE(zsh_term.shows("session")) << zsh_term.screen();
    zsh_term.keys({"C-u"});
    zsh_term.type("nolm --");
    zsh_term.keys({"Tab"});
    zsh_term.keys({"Tab"});
    EXPECT_TRUE(zsh_term.shows("--flag")) << zsh_term.screen();
  }
  {
    Terminal elvish_term(dir_.path(), "/usr/bin/elvish -norc", {{"HOME", dir_.path().string()}});
    elvish_term.type("eval (slurp < " + scripts["elvish"].string() + "); echo lo''aded");
    elvish_term.keys({"Enter"});
    ASSERT_TRUE(elvish_term.shows("loaded")) << elvish_term.screen();
    elvish_term.type("nolm se");
    elvish_term.keys({"Tab"});
    EXPECT_TRUE(elvish_term.shows("session")) << elvish_term.screen();
  }
  EXPECT_FALSE(fs::exists(mark)) << "a text ran";
  // PowerShell has no Debian package: its script is read as text.
  const std::string ps = read_file(scripts["powershell"]);
  EXPECT_NE(ps.find("'It’’s ‘‘curly’’ run $(touch"), std::string::npos) << ps;
  EXPECT_NE(ps.find("''single''"), std::string::npos);
}

TEST_F(Completion, RealScriptsLoadInZshAndElvishAtATerminal) {
  const fs::path zsh = script("zsh");
  const fs::path elvish = script("elvish");
  {
    Terminal term(dir_.path(), "/usr/bin/zsh -f", {{"HOME", dir_.path().string()}});
    term.type("autoload -U compinit; compinit -u -d " + (dir_ / "zcompdump").string() +
              "; source " + zsh.string() + " 2>" + (dir_ / "zsh.err").string() +
              " && echo lo''aded");
    term.keys({"Enter"});
    ASSERT_TRUE(term.shows("loaded")) << term.screen();
    term.type("nolm ses");
    term.keys({"Tab"});
    EXPECT_TRUE(term.shows("nolm session")) << term.screen();
    EXPECT_EQ(read_file(dir_ / "zsh.err"), "");
  }
  {
    Terminal term(dir_.path(), "/usr/bin/elvish -norc", {{"HOME", dir_.path().string()}});
    term.type("eval (slurp < " + elvish.string() + ") 2>" + (dir_ / "elvish.err").string() +
              "; echo lo''aded");
    term.keys({"Enter"});
    ASSERT_TRUE(term.shows("loaded")) << term.screen();
    term.type("nolm ses");
    term.keys({"Tab"});
    EXPECT_TRUE(term.shows("nolm session")) << term.screen();
    EXPECT_EQ(read_file(dir_ / "elvish.err"), "");
  }
}

// ------------------------------------------------------------ the token prompt

TEST_F(Completion, TheTypedTokenNeverShowsAndEchoComesBack) {
  serve(
      R"({"status":"server","server":{"id":"m","name":"b","address":"ws://127.0.0.1:9","status":"connected","error":null}})");
  // sh, not bash: readline would set the terminal up again on its own.
  Terminal term(dir_.path(), "/bin/sh",
                {{"NOLM_ENDPOINT", (dir_ / "nolm.sock").string()},
                 {"PATH", fs::path(program_path("nolm")).parent_path().string() + ":/usr/bin:/bin"},
                 {"PS1", "$ "}});
  term.type("nolm machine add b ws://127.0.0.1:9; echo exit=$?");
  term.keys({"Enter"});
  // The screen's lines end without their blanks.
  ASSERT_TRUE(
      term.shows("Paste the server's token (from ~/.nolm/serve-token on it), then press "
                 "Enter:"))
      << term.screen();
  term.type("TOPSECRET");
  term.keys({"Enter"});
  ASSERT_TRUE(term.shows("exit=0")) << term.screen();
  EXPECT_EQ(term.screen().find("TOPSECRET"), std::string::npos) << term.screen();
  auto sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].find(R"("token":"TOPSECRET\n")"), std::string::npos) << sent[0];
  term.type("echo-is-back");
  EXPECT_TRUE(term.shows("echo-is-back")) << term.screen();
  term.keys({"C-u"});

  // Ended by Ctrl-C at the prompt, echo comes back all the same.
  term.type("nolm machine add b ws://127.0.0.1:9");
  term.keys({"Enter"});
  // The first add's prompt is still on the screen: wait for this one's, or
  // Ctrl-C could end the client before it turned echo off.
  auto prompts_shown = [&] {
    const std::string screen = term.screen();
    size_t n = 0;
    for (size_t at = screen.find("press Enter:"); at != std::string::npos;
         at = screen.find("press Enter:", at + 1))
      ++n;
    return n;
  };
  eventually([&] { return prompts_shown() >= 2; }, std::chrono::seconds(20),
             std::chrono::milliseconds(50));
  ASSERT_EQ(prompts_shown(), 2u) << term.screen();
  term.keys({"C-c"});
  // Typed before the shell's prompt is back, the text would reach the
  // terminal while echo is still off and never show.
  // (dash shows "# " for root whatever PS1 says.)
  auto prompt_back = [&] {
    const std::string screen = term.screen();
    return screen.find("then press Enter:\n#") != std::string::npos ||
           screen.find("then press Enter:\n$") != std::string::npos;
  };
  // Each look runs tmux.
  eventually(prompt_back, std::chrono::seconds(20), std::chrono::milliseconds(50));
  ASSERT_TRUE(prompt_back()) << term.screen();
  // What is typed now shows: the shell reads with the terminal's own echo.
  term.type("echo typed-after-ctrl-c status=$?");
  ASSERT_TRUE(term.shows("echo typed-after-ctrl-c status=$?")) << term.screen();
  term.keys({"Enter"});
  EXPECT_TRUE(term.shows("\ntyped-after-ctrl-c status=130")) << term.screen();
  EXPECT_EQ(requests().size(), 1u) << "nothing sent after Ctrl-C";
}

}  // namespace
}  // namespace nolm::testing
