/*
 * Covers skill lookup at two levels: skill_description, which takes the description out of the
 * text of a SKILL.md, and the listing that turns folders of skills into SlashCommand values. The
 * table test hands text straight to the parser. The fixture tests build real trees under a
 * temporary project, home and outside folder, then compare the names that come back, in order, and
 * often the descriptions. The last test gets its listing through the runtime, with HOME pointed at
 * the temporary home.
 */
#include "harness/pi/skills.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "runtime/runtime.h"
#include "support/temp_dir.h"

namespace nolm::pi {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// One row of the table below; `what` is streamed into the failure message, because every row goes
// through the same EXPECT_EQ.
struct DescriptionCase {
  const char* what;
  std::string text;
  std::string description;
};

// The first line, once trimmed, must be `---`, but a closing line is not required. The first
// description key decides, even when its value is empty. In a block the indented lines are joined
// by one space and an empty line ends it, so "first line", "second line", "", "not this" gives
// "first line second line". A line holding only a carriage return does not end it: it joins as an
// empty piece, which is why "a b  c" has two spaces.
TEST(SkillDescription, FrontMatterTable) {
  const std::vector<DescriptionCase> cases = {
      {"plain value", "---\ndescription: Runs the tests\n---\n", "Runs the tests"},
      {"value trimmed", "---\ndescription:   spaced out  \n", "spaced out"},
      {"carriage returns", "---\r\nname: x\r\ndescription: crlf\r\n---\r\n", "crlf"},
      {"empty file", "", ""},
      {"no front matter", "description: not front matter\n", ""},
      {"byte-order mark is no white space", "\xEF\xBB\xBF---\ndescription: hidden\n", ""},
      {"first line trimmed", "  ---  \ndescription: kept\n", "kept"},
      {"after the closing line", "---\nname: x\n---\ndescription: too late\n", ""},
      {"indented line", "---\n  description: indented\n---\n", ""},
      {"never closed, never given", "---\nname: x\n", ""},
      {"empty value stops the reading", "---\ndescription:\ndescription: second\n", ""},
      {"double quotes dropped", "---\ndescription: \"quoted \\n text\"\n", "quoted \\n text"},
      {"single quotes dropped", "---\ndescription: 'single'\n", "single"},
      {"one double quote stays", "---\ndescription: \"\n", "\""},
      {"unclosed quote stays", "---\ndescription: \"open\n", "\"open"},
      {"key is case-sensitive", "---\nDescription: no\n---\n", ""},
      {"short lines passed over", "---\nshort\ndescription: yes\n", "yes"},
      {"folded block", "---\ndescription: >\n  first line\n  second line\n\n  not this\n",
       "first line second line"},
      {"literal sign folds the same", "---\ndescription: |-\n  a\n\tb\nkey: c\n", "a b"},
      {"block ends at the end of text", "---\ndescription: >\n  only", "only"},
      {"empty block", "---\ndescription: >\nname: x\n", ""},
      {"carriage-return blank line goes on", "---\r\ndescription: >\r\n  a\r\n  b\r\n\r\n  c\r\n",
       "a b  c"},
      {"last line needs no line feed", "---\ndescription: end", "end"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(skill_description(c.text), c.description) << c.what;
  }
}

// Project, home and elsewhere are separate temporary folders, made anew for each test, so a skill
// can only be found through the root a test put it under.
class SkillFolders : public ::testing::Test {
 protected:
  fs::path project() const { return project_.path(); }
  fs::path home() const { return home_.path(); }

  // Missing parents are created too, so tests can name a nested folder such as `.claude/skills`
  // without preparing it.
  static void add_skill(const fs::path& skill_folder, const std::string& name,
                        const std::string& skill_md) {
    fs::create_directories(skill_folder / name);
    write_file(skill_folder / name / "SKILL.md", skill_md);
  }
  static std::string with(const std::string& description) {
    return "---\ndescription: " + description + "\n---\nbody\n";
  }
  // Keeps the order and any duplicates, so comparing the result also checks sorting and that a
  // name is listed once.
  static std::vector<std::string> names(const std::vector<SlashCommand>& commands) {
    std::vector<std::string> out;
    for (const auto& c : commands) out.push_back(c.name);
    return out;
  }

  TempDir project_;
  TempDir home_;
  TempDir elsewhere_;
};

// Sorting is by byte value and within one folder only: "Alpha" comes before "alpha", and
// "aardvark" still follows "deploy" because its folder is searched later.
TEST_F(SkillFolders, FirstFolderWinsAndEachFolderIsSorted) {
  add_skill(home() / ".claude/skills", "deploy", with("From home."));
  add_skill(project() / ".fx/skills", "deploy", with("From the project. More words."));
  add_skill(project() / ".fx/skills", "beta", with("b"));
  add_skill(project() / ".fx/skills", "Alpha", with("a"));
  add_skill(project() / ".fx/skills", "alpha", with("lower"));
  add_skill(project() / "skills", "aardvark", with("later folder"));
  add_skill(home() / ".config/opencode/skills", "zeta", with("home opencode"));
  // The same relative folder can count under one root and not the other: `.config/opencode/skills`
  // is searched under home but not under the project, and plain `skills` the other way round.
  add_skill(project() / ".config/opencode/skills", "not-a-project-folder", with("x"));
  add_skill(home() / "skills", "not-a-home-folder", with("x"));

  auto listed = list_skill_commands(project(), home());
  EXPECT_EQ(names(listed),
            (std::vector<std::string>{"Alpha", "alpha", "beta", "deploy", "aardvark", "zeta"}));
  // Stops the test before the indexing below could run past the end of a shorter list.
  ASSERT_EQ(listed.size(), 6u);
  // Of "From the project. More words." only the first sentence is kept, and the home skill of the
  // same name is gone.
  EXPECT_EQ(listed[3], (SlashCommand{.name = "deploy", .description = "From the project."}));
  EXPECT_EQ(listed[5].description, "home opencode");
}

TEST_F(SkillFolders, EntriesThatAreNoSkills) {
  auto folder = project() / ".claude/skills";
  add_skill(folder, ".hidden", with("x"));
  add_skill(folder, "two words", with("x"));
  add_skill(folder, "no\u00A0break", with("x"));  // NBSP is white space too
  // The next three entries each lack a readable SKILL.md in a different way: no such file, a file
  // where the skill folder should be, and a folder where the file should be.
  fs::create_directories(folder / "empty-folder");
  write_file(folder / "plain-file", with("x"));
  fs::create_directories(folder / "md-is-a-folder" / "SKILL.md");
  // Missing front matter does not disqualify a skill; it is listed with an empty description.
  add_skill(folder, "bare", "no front matter at all\n");
  // The literal is split because a hex escape takes every hex digit that follows, and the "ba" of
  // "bytes" after it would otherwise be read into `\xFF`.
  add_skill(folder,
            "bad\xFF"
            "bytes",
            with("x"));
  // Invalid bytes are treated differently by place: in the name they drop the entry, in the
  // description the stray 0xC3 becomes U+FFFD and the skill stays.
  add_skill(folder, "lossy", with("caf\xC3 ok"));

  auto listed = list_skill_commands(project(), std::nullopt);
  EXPECT_EQ(names(listed), (std::vector<std::string>{"bare", "lossy"}));
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].description, "");
  EXPECT_EQ(listed[1].description, "caf\uFFFD ok");
}

// A linked skill is judged by where its target really lies, not by where the link stands, so the
// links here differ only in their targets.
TEST_F(SkillFolders, LinksCountOnlyIntoTheProjectOrHome) {
  add_skill(project() / "shared", "inside", with("in the project"));
  add_skill(home() / "kept", "from-home", with("in home"));
  add_skill(elsewhere_.path(), "outside", with("elsewhere"));
  auto folder = project() / ".agents/skills";
  fs::create_directories(folder);
  fs::create_directory_symlink(project() / "shared/inside", folder / "inside");
  fs::create_directory_symlink(home() / "kept/from-home", folder / "from-home");
  fs::create_directory_symlink(elsewhere_.path() / "outside", folder / "outside");
  // A relative link that climbs out of the project.
  fs::create_directory_symlink(fs::relative(elsewhere_.path() / "outside", folder),
                               folder / "climbs-out");
  fs::create_directory_symlink(project() / "missing", folder / "dangling");
  // A folder named like the project with more letters is not inside it.
  fs::path sibling = project().string() + "-sibling";
  // The sibling's path begins with the project's whole path as text, so a plain string prefix test
  // would let this link through.
  add_skill(sibling, "lookalike", with("sibling"));
  fs::create_directory_symlink(sibling / "lookalike", folder / "lookalike");

  auto listed = list_skill_commands(project(), home());
  EXPECT_EQ(names(listed), (std::vector<std::string>{"from-home", "inside"}));

  // Without a home folder, a link into it leads outside the allowed roots.
  EXPECT_EQ(names(list_skill_commands(project(), std::nullopt)),
            (std::vector<std::string>{"inside"}));
  // The sibling stands beside the temporary project folder rather than in it, so it has to be
  // removed separately.
  fs::remove_all(sibling);
}

TEST_F(SkillFolders, NoHomeSearchesTheProjectOnlyAndNothingGivesNothing) {
  add_skill(home() / ".codex/skills", "home-skill", with("x"));
  EXPECT_TRUE(list_skill_commands(project(), std::nullopt).empty());
  // A project folder that does not exist gives an empty list, not an error.
  EXPECT_TRUE(list_skill_commands(project() / "does-not-exist", std::nullopt).empty());
  add_skill(project() / ".claw/skills", "claw", with("x"));
  EXPECT_EQ(names(list_skill_commands(project(), std::nullopt)),
            (std::vector<std::string>{"claw"}));
}

TEST_F(SkillFolders, TheScanRunsOnTheBlockingPoolWithTheUsersHome) {
  add_skill(home() / ".claude/skills", "from-home", with("Home skill. Second."));
  add_skill(project() / ".opencode/skills", "from-project", with("p"));
  // The scan is given only the project, so the home folder has to come from HOME, which must be
  // set before the scan starts and stay set until it ends.
  testing::ScopedEnv env("HOME", home().c_str());
  auto listed = runtime::block_on(scan_skill_commands(project()));
  EXPECT_EQ(names(listed), (std::vector<std::string>{"from-project", "from-home"}));
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[1].description, "Home skill.");
}

}  // namespace
}  // namespace nolm::pi
