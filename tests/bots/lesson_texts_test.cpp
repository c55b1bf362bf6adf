// The rules over lesson paths and texts: which paths are lessons, the check
// an interface command passes first, the summaries, caps, and the patch and
// notice of an undo.
#include <gtest/gtest.h>

#include "bots/learn/lesson_files.h"

namespace nolm::bots {
namespace {

// An id must be 7 to 64 hex digits in either case; a path must be plain, relative and in one of
// the lesson places. Each limit on the length is tried from both sides: 6 and 7, 64 and 65.
TEST(LessonOwner, AcceptsOnlyHexCommitsAndPlainLessonPaths) {
  const std::string c7 = "abcdef0";
  const std::string c40 = "0123456789abcdefABCDEF0123456789abcdef01";
  struct Case {
    std::string commit, path;
    bool ok;
  };
  // Dot components, empty components and absolute paths are refused even where the rest looks like
  // a lesson. The last path is built with its length, 10, because a plain literal would end at the
  // zero byte and test "memory/a" instead.
  const std::vector<Case> cases = {
      {c7, "AGENTS.md", true},
      {c40, "INSTRUCTIONS.md", true},
      {std::string(64, 'a'), "memory/notes.md", true},
      {c7, ".claude/skills/deploy/run.sh", true},
      {"abcdef", "AGENTS.md", false},              // 6 characters
      {std::string(65, 'a'), "AGENTS.md", false},  // 65
      {"abcdefg", "AGENTS.md", false},             // a "g"
      {"abc def", "AGENTS.md", false},
      {c7, "../AGENTS.md", false},
      {c7, "memory/../AGENTS.md", false},
      {c7, "memory/./notes.md", false},
      {c7, "./AGENTS.md", false},
      {c7, "memory//notes.md", false},
      {c7, "/AGENTS.md", false},
      {c7, "/tmp/memory/x", false},
      {c7, "docs/plan.md", false},
      {c7, "notes/plan.md", false},
      {c7, "README.md", false},
      {c7, "", false},
      {c7, std::string("memory/a\0b", 10), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.commit + " " + c.path);
    auto checked = check_lesson_owner(c.commit, c.path);
    EXPECT_EQ(checked.has_value(), c.ok);
    // Whichever part is wrong, the message is the same, so the caller does not learn which one it
    // was.
    if (!c.ok) {
      EXPECT_EQ(checked.error(), "not a lesson of this bot's");
    }
  }
}

TEST(LessonKinds, PathsCapsAndNotices) {
  EXPECT_EQ(lesson_kind("AGENTS.md"), "instructions");
  EXPECT_EQ(lesson_kind("INSTRUCTIONS.md"), "instructions");
  EXPECT_EQ(lesson_kind(".claude/skills/deploy/run.sh"), "skill");
  EXPECT_EQ(lesson_kind("memory/x.md"), "memory");
  // The instructions files count only at the top of the folder; an empty kind means no lesson.
  EXPECT_EQ(lesson_kind("sub/AGENTS.md"), "");
  EXPECT_EQ(lesson_size_cap("memory/x.md"), 4000u);
  EXPECT_EQ(lesson_size_cap(".claude/skills/deploy/SKILL.md"), 8000u);
  // Within a skill the cap depends on the file: SKILL.md has one, a script beside it has none.
  // Instructions have none either, so a missing cap does not mean that the path is no lesson.
  EXPECT_EQ(lesson_size_cap(".claude/skills/deploy/run.sh"), std::nullopt);
  EXPECT_EQ(lesson_size_cap("AGENTS.md"), std::nullopt);

  EXPECT_EQ(over_cap_notice("memory/x.md", std::string(4000, 'a')), std::nullopt);
  EXPECT_EQ(over_cap_notice("memory/x.md", std::string(4001, 'a')),
            "`memory/x.md` is 4001 characters, over its 4000 cap: trim it.");
  // Characters, not bytes: 4000 two-byte letters are within the cap.
  std::string wide;
  // This makes 8000 bytes, twice the cap if bytes were counted.
  for (int i = 0; i < 4000; ++i) wide += "é";
  EXPECT_EQ(over_cap_notice("memory/x.md", wide), std::nullopt);
  EXPECT_EQ(over_cap_notice(".claude/skills/deploy/SKILL.md", std::string(8001, 'a')),
            "`.claude/skills/deploy/SKILL.md` is 8001 characters, over its 8000 cap: trim it.");
  // Above both caps in length, yet without a notice, since a script has no cap.
  EXPECT_EQ(over_cap_notice(".claude/skills/deploy/run.sh", std::string(9000, 'a')), std::nullopt);
}

TEST(LessonSummaries, ByKindFromTheFilesTextAndTheAddedLines) {
  struct Case {
    std::string path, text;
    // The lines that the change added. The rows for instructions draw their summary from these;
    // those for skills and memory leave them empty and rely on the path and the text.
    std::vector<std::string> added;
    std::string summary;
  };
  const std::string described = "---\nname: deploy\ndescription: \"Ship the app\"\n---\nbody\n";
  // The text is the file as committed, or for a removed file as it was.
  const std::vector<Case> cases = {
      {"AGENTS.md", "", {"## Rules", "- **Always** run the tests"}, "Always run the tests"},
      {"AGENTS.md", "", {"", "# Heading only"}, "Heading only"},
      {"AGENTS.md", "", {}, "Removed a rule from its instructions"},
      {"AGENTS.md", "", {"", ""}, "Removed a rule from its instructions"},
      {"INSTRUCTIONS.md", "- old rule\n", {}, "Removed a rule from its instructions"},
      {".claude/skills/deploy/SKILL.md", described, {}, "Ship the app"},
      {".claude/skills/deploy/SKILL.md",
       "---\ndescription: |\n  long\n---\n",
       {},
       "The deploy skill"},
      {".claude/skills/deploy/SKILL.md", "no front matter", {}, "The deploy skill"},
      {".claude/skills/deploy/SKILL.md", "", {}, "The deploy skill"},
      {".claude/skills/deploy/run.sh", "#!/bin/sh\n", {}, "run.sh in the deploy skill"},
      {".claude/skills/deploy/lib/a.py", "", {}, "lib/a.py in the deploy skill"},
      {".claude/skills/deploy", "", {}, "in the deploy skill"},
      // The path's last component, extension and all.
      {"memory/deploy-notes.md", "The host is x\n", {}, "deploy-notes.md"},
      {"memory/team/people.md", "", {}, "people.md"},
      {"memory/people.md", "---\ndescription: 'Who is who'\n---\n", {}, "Who is who"},
      // Front matter only at the very start of the text.
      {"memory/people.md", "  \n---\ndescription: 'Who is who'\n---\n", {}, "people.md"},
      {"memory/deploy.md", described, {}, "Ship the app"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.text);
    EXPECT_EQ(learned_file_summary(c.path, c.text, c.added), c.summary);
  }
}

TEST(LessonSummaries, LinesAndFrontMatter) {
  EXPECT_EQ(lesson_summary(std::string(140, 'x')), std::string(140, 'x'));
  // The mark comes on top of the 140 characters kept, so a cut summary is 141 characters long.
  EXPECT_EQ(lesson_summary(std::string(141, 'x')), std::string(140, 'x') + "…");
  std::string long_wide;
  for (int i = 0; i < 141; ++i) long_wide += "é";
  // Each letter is two bytes, so 140 letters are 280 bytes. A cut at 140 bytes would keep only 70
  // of them.
  EXPECT_EQ(lesson_summary(long_wide), long_wide.substr(0, 280) + "…");
  // Just the first line counts, and the carriage return goes along with the blanks around it.
  EXPECT_EQ(lesson_summary("  first \r\nsecond"), "first");
  // The quote mark, the bullet and the bold marks are all stripped, in spite of the indent.
  EXPECT_EQ(plain_rule_text("  > - **Never** push to main"), "Never push to main");
  // The "+++" header begins with a plus but is not an added line. "+ new \r" is trimmed to "new",
  // and a lone "+" stays as an empty entry instead of being dropped.
  EXPECT_EQ(added_lines("--- a/AGENTS.md\n+++ b/AGENTS.md\n@@ -1 +1 @@\n-old\n+ new \r\n+\n"),
            (std::vector<std::string>{"new", ""}));
  EXPECT_EQ(skill_description("---\ndescription: x\n"), std::nullopt);  // never closed
  EXPECT_EQ(skill_description("text\n---\ndescription: x\n---\n"), std::nullopt);
  // A blank value counts as no description, so that the caller falls back to a name.
  EXPECT_EQ(skill_description("---\ndescription:   \n---\n"), std::nullopt);
  EXPECT_EQ(skill_description("---\ndescription: > folded\n---\n"), std::nullopt);
  // The key may be indented, and blanks are trimmed inside the quotes as well as outside.
  EXPECT_EQ(skill_description("---\n  description: \" both \" \n---\n"), "both");
  // The opening fence must be the very first thing in the text; even a newline and a tab before it
  // rule the front matter out.
  EXPECT_EQ(skill_description("\n\t---\n  description: both\n---\n"), std::nullopt);
}

TEST(LessonUndoTexts, NoticeMessageAndRetargetedPatch) {
  // The notice and the commit message both shorten this to its first seven digits, 0123456.
  const std::string commit = "0123456789abcdef0123456789abcdef01234567";
  EXPECT_EQ(undo_notice("AGENTS.md", commit),
            "Review: The user undid what your commit 0123456 changed in `AGENTS.md` (`git show "
            "0123456` has it). Stop following what that change said, even where your "
            "instructions as you started still hold it, and never add it back. Change nothing "
            "else, and end your turn without writing a word.");
  EXPECT_EQ(undo_commit_message("AGENTS.md", commit), "Undone by the user: AGENTS.md from 0123456");

  // The last two lines are traps: both contain the old name, and the added one reads like a "---"
  // header after its plus sign. They are the file's content, so they must come through unchanged
  // while the header lines are renamed.
  const std::string patch =
      "diff --git a/INSTRUCTIONS.md b/INSTRUCTIONS.md\n"
      "index 1..2 100644\n"
      "--- a/INSTRUCTIONS.md\n"
      "+++ b/INSTRUCTIONS.md\n"
      "@@ -1 +1,2 @@\n"
      " keep INSTRUCTIONS.md short\n"
      "+--- INSTRUCTIONS.md is read first\n";
  EXPECT_EQ(retarget_patch(patch, "INSTRUCTIONS.md", "AGENTS.md"),
            "diff --git a/AGENTS.md b/AGENTS.md\n"
            "index 1..2 100644\n"
            "--- a/AGENTS.md\n"
            "+++ b/AGENTS.md\n"
            "@@ -1 +1,2 @@\n"
            " keep INSTRUCTIONS.md short\n"
            "+--- INSTRUCTIONS.md is read first\n");
}

}  // namespace
}  // namespace nolm::bots
