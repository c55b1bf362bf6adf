// `nolm skill install`: the three files in order, the document's front
// matter and outline, every example of its code blocks read by the real
// command tree, and what a failed write or a linked file leaves behind.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <sstream>

#include "cli/skill.h"
#include "fake_app_fixture.h"

namespace nolm::testing {
namespace {

namespace fs = std::filesystem;

const char* const kTargets[] = {".claude", ".codex", ".agents"};

class Skill : public Cli {
 protected:
  fs::path home() { return dir_ / "home"; }
  NolmRun install(std::vector<std::string> args = {"skill", "install"}) {
    fs::create_directories(home());
    return nolm(args, {{"HOME", home().string()}});
  }
  fs::path file(const char* agent) { return home() / agent / "skills" / "nolm" / "SKILL.md"; }
  std::string installed_lines(size_t count) {
    std::string lines;
    for (size_t i = 0; i < count; ++i)
      lines += "Installed the nolm skill to " + file(kTargets[i]).string() + "\n";
    return lines;
  }
};

TEST_F(Skill, WritesTheDocumentToEachAgentsFolderInOrder) {
  // An older, longer file is replaced whole.
  fs::create_directories(file(".claude").parent_path());
  write_file(file(".claude"), std::string(cli::kSkillDocument.size() + 500, 'x'));
  auto run = install();
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, installed_lines(3));
  for (const char* agent : kTargets) EXPECT_EQ(read_file(file(agent)), cli::kSkillDocument);
  struct stat st;
  ASSERT_EQ(::stat(file(".codex").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0044, 0044u) << "readable as any file the user writes";
  for (const auto& entry : fs::directory_iterator(file(".claude").parent_path()))
    EXPECT_EQ(entry.path().filename(), "SKILL.md") << "no temporary file is left";
}

TEST_F(Skill, TheDocumentKeepsItsFrontMatterAndOutline) {
  const std::string doc(cli::kSkillDocument);
  EXPECT_TRUE(doc.starts_with(
      "---\nname: nolm\ndescription: Create, list and message Nolm sessions, and drive this "
      "session's browser, from the command line. Use when the user asks to work on several "
      "things at once — a batch of issues, tickets, or tasks — and each deserves its own agent, "
      "its own branch, and its own place in the sidebar; for checking on sessions you started "
      "and messaging between them; and whenever a page needs looking at or acting on — a dev "
      "server, a deployed site, docs — through `nolm browser`, never a headless browser or a "
      "browser MCP.\n---\n\n"));
  const std::vector<std::string> outline = {
      "# Nolm sessions",
      "## When to reach for this",
      "## Creating a session",
      "### Fast mode",
      "### Model and effort",
      "### Switching a running session's model",
      "### Tagging a session with its issue",
      "### Each session gets its own worktree",
      "### Work outside a worktree",
      "### Basing a session on existing work",
      "### Hidden sessions",
      "## Listing sessions",
      "## Messaging a session",
      "## Managing a session",
      "## Handing a pull request to the user",
      "## Showing the user GitHub issues",
      "## Asking the user for a secret",
      "## Saving work for later",
      "## Bots",
      "### Routines",
      "### Library",
      "## Driving the browser",
      "## Sharing a dev server",
      "## Other machines",
      "## Working on another machine",
      "## This machine's server",
      "## Reporting back to the user",
      "### Where the user typed",
      "## Staying current",
      "## When a command cannot reach the app",
      "## Limits",
  };
  std::vector<std::string> headings;
  std::istringstream lines(doc);
  bool in_code = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("```")) in_code = !in_code;
    if (!in_code && line.starts_with("#")) headings.push_back(line);
  }
  EXPECT_EQ(headings, outline);
}

// A command line as the shell splits it: blanks, single and double quotes.
std::vector<std::string> shell_words(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  bool any = false;
  char quote = 0;
  for (char c : line) {
    if (quote) {
      if (c == quote) {
        quote = 0;
      } else {
        word += c;
      }
    } else if (c == '\'' || c == '"') {
      quote = c;
      any = true;
    } else if (c == ' ') {
      if (any || !word.empty()) words.push_back(word);
      word.clear();
      any = false;
    } else {
      word += c;
    }
  }
  if (any || !word.empty()) words.push_back(word);
  return words;
}

TEST_F(Skill, EveryExampleReadsAsACommandLine) {
  std::vector<std::string> examples;
  std::istringstream lines{std::string(cli::kSkillDocument)};
  bool in_code = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("```")) {
      in_code = !in_code;
      continue;
    }
    if (in_code && line.starts_with("nolm ")) examples.push_back(line);
  }
  ASSERT_GT(examples.size(), 60u);
  // Every command answers an error: the line was read and sent, or refused
  // by the command itself, never by the parser.
  serve(R"({"status":"error","message":"refused by the test"})");
  for (const auto& example : examples) {
    auto words = shell_words(example);
    words.erase(words.begin());
    // The server's own commands and the update would act on this machine.
    if (words[0] == "server" || words[0] == "update") continue;
    SCOPED_TRACE(example);
    auto run = nolm(words, {{"HOME", (dir_ / "example-home").string()},
                            {"NOLM_SESSION_ID", "0193f1c2-7a10-7cc4-8a2b-3f5e6d7c8b9a"}});
    EXPECT_NE(run.status, 2) << run.err;
    EXPECT_EQ(run.err.find("error: "), std::string::npos) << run.err;
  }
}

TEST_F(Skill, AFailedTargetStopsTheRestAndALinkIsWrittenThrough) {
  // ".codex" is a file: the first target is written, the second fails.
  fs::create_directories(home());
  write_file(home() / ".codex", "not a folder");
  auto run = install();
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, installed_lines(1) + "nolm: could not create " +
                         (home() / ".codex" / "skills" / "nolm").string() +
                         ": Not a directory (os error 20)\n");
  EXPECT_FALSE(fs::exists(home() / ".agents"));
  EXPECT_EQ(read_file(home() / ".codex"), "not a folder");
  fs::remove(home() / ".codex");

  // A link at SKILL.md stays a link: the file it names is rewritten, and an
  // existing file keeps the mode the user gave it.
  write_file(dir_ / "elsewhere.md", "mine");
  fs::create_directories(file(".agents").parent_path());
  fs::create_symlink(dir_ / "elsewhere.md", file(".agents"));
  ASSERT_EQ(::chmod(file(".claude").c_str(), 0600), 0);
  auto again = install();
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_TRUE(fs::is_symlink(file(".agents")));
  EXPECT_EQ(read_file(dir_ / "elsewhere.md"), cli::kSkillDocument);
  struct stat st;
  ASSERT_EQ(::stat(file(".claude").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Skill, NothingIsWrittenWithoutAnAbsoluteHomeOrWithMachine) {
  auto elsewhere = install({"--machine", "b", "skill", "install"});
  EXPECT_EQ(elsewhere.status, 1);
  EXPECT_TRUE(elsewhere.err.starts_with("nolm: --machine takes ")) << elsewhere.err;
  EXPECT_FALSE(fs::exists(home() / ".claude"));

  auto relative = nolm({"skill", "install"}, {{"HOME", "rel-home"}});
  EXPECT_EQ(relative.status, 1);
  EXPECT_EQ(relative.err, "nolm: could not resolve your home directory\n");
  EXPECT_FALSE(fs::exists(dir_ / "rel-home"));

  auto bare = nolm({"skill"});
  EXPECT_EQ(bare.status, 2);
}

// A write that cannot finish (here past the file-size limit) is named with
// the file's path; the file was cut to nothing first, so no tail of the old
// text is left in it.
TEST(SkillWrite, AFailedWriteIsNamedWithItsFile) {
  TempDir dir;
  write_file(dir / "SKILL.md", "an old text, longer than the limit");
  pid_t child = ::fork();
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{2, 2};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto written = cli::write_skill_file(dir / "SKILL.md", "a longer text");
    const bool named = !written && written.error().starts_with("could not write " +
                                                               (dir / "SKILL.md").string() + ": ");
    ::_exit(named ? 0 : 1);
  }
  int status = -1;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(read_file(dir / "SKILL.md"), "a ");
  size_t files = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path())) ++files;
  EXPECT_EQ(files, 1u);
}

}  // namespace
}  // namespace nolm::testing
