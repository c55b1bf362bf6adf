// The card and hand-off texts, and how a new session's prompt names its
// issues: the references found, and the prompt and links put together.
#include <gtest/gtest.h>

#include "issues/issue_texts.h"
#include "issues/prompt_issues.h"

namespace nolm::issues {
namespace {

using records::IssueRef;
using records::IssueTracker;

// Repeats by bytes, so 240 times "é" is 480 bytes in UTF-8 but 240 characters. The length cases
// below would fail if the limit were counted in bytes.
std::string repeat(std::string_view piece, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(IssueSummary, MarkdownBecomesOneLineOfPlainText) {
  struct Case {
    const char* name;
    std::string body;
    // Holds nullopt, not an empty string, where nothing is left once the markdown is dropped.
    std::optional<std::string> summary;
  };
  // The cut counts characters and adds the ellipsis on top: 241 come out as 240 plus "…". In the
  // last case character 240 is the blank after 239 letters, so it stays in front of the ellipsis.
  // In "x [y [z](u) w" the first bracket pairs with the first "](", so the link's text is "y [z"
  // and the inner bracket survives.
  const Case cases[] = {
      {"empty", "", std::nullopt},
      {"only a code block", "```\nlet x = 1;\n```\n", std::nullopt},
      {"images, tables, comments", "![shot](a.png)\n| a | b |\n<!-- hidden -->\n", std::nullopt},
      {"marks of headings, lists and quotes", "# Title\n\n- two words\n> quote\n",
       "Title two words quote"},
      {"line ends with CR, runs of blanks", "one\r\n  two \t three\r\n", "one two three"},
      {"a link becomes its text", "see [the docs](https://x.test/a) now", "see the docs now"},
      {"a bracket opening no link", "a [b c", "a [b c"},
      {"a bracket before a link swallows up to it", "x [y [z](u) w", "x y [z w"},
      {"doubled marks and backticks go", "**bold** __u__ `code` a*b c_d", "bold u code a*b c_d"},
      {"a mark at a line's start goes", "*start and _end_", "start and _end_"},
      {"a fence with a language", "```rust\nfn x() {}\n```\nafter", "after"},
      {"a fence never closed", "before\n```\nnever closed\nmore", "before"},
      {"a comment spanning lines is not followed", "<!-- a\nb -->\nc", "b --> c"},
      {"240 characters stay whole", repeat("é", 240), repeat("é", 240)},
      {"241 are cut at 240", repeat("é", 241), repeat("é", 240) + "…"},
      {"a blank at the cut stays", repeat("a", 239) + " bbb", repeat("a", 239) + " …"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(issue_summary(c.body), c.summary);
  }
}

TEST(IssueTexts, PromptsAndTheReadFailure) {
  // The title goes in as it stands, with its own quotes neither escaped nor changed, hence the two
  // quotes in a row after "it".
  EXPECT_EQ(issue_work_prompt("o/r", 7, "Fix \"it\""),
            "The user asked you to work on #7 \"Fix \"it\"\" (o/r#7). Start on it now, the way "
            "your instructions say to work an issue. Read the issue first.");
  // The text held by Other follows the colon unchanged.
  EXPECT_EQ(issue_read_failure_text("o/r", 9, unavailable::Other{"HTTP 404"}),
            "could not read o/r#9: HTTP 404");
  EXPECT_EQ(issue_read_failure_text("o/r", 9, unavailable::Offline{"timeout"}),
            "could not read o/r#9: Could not reach Linear: timeout");

  // Begins with the full stop because it follows directly on the title's closing quote or on the
  // link's closing parenthesis. A note comes after it, set off by a blank line.
  const std::string tail =
      ". The user sent it to you from the issues page. Start on it the way your instructions say "
      "to work an issue, once you are free.";
  IssueRef with_url{IssueTracker::Linear, "id", "NOL-5", "Crash", "https://linear.app/x/NOL-5"};
  // With an empty url the parentheses go too, rather than being left empty.
  IssueRef without_url{IssueTracker::Github, "id", "o/r#5", "Crash", ""};
  struct Case {
    const char* name;
    IssueRef issue;
    // No note and a note of blanks must give the same prompt, with no "Their note:" heading.
    // Trimming touches the two ends only, so the line feed inside a note stays.
    std::optional<std::string> note;
    std::string prompt;
  };
  const Case cases[] = {
      {"url, no note", with_url, std::nullopt,
       "Work on NOL-5 \"Crash\" (https://linear.app/x/NOL-5)" + tail},
      {"no url", without_url, std::nullopt, "Work on o/r#5 \"Crash\"" + tail},
      {"a blank note adds nothing", without_url, " \n\t ", "Work on o/r#5 \"Crash\"" + tail},
      {"a note is trimmed", with_url, "  first this\nthen that  ",
       "Work on NOL-5 \"Crash\" (https://linear.app/x/NOL-5)" + tail +
           "\n\nTheir note:\nfirst this\nthen that"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(issue_handoff_prompt(c.issue, c.note), c.prompt);
  }
}

// In each expected tag the first flag says the prompt mentions the issue, the second that the list
// names it. An issue found in both places is one tag with both flags set.
TEST(SessionIssues, ReferencesOfThePromptAndTheList) {
  struct Case {
    const char* name;
    std::string prompt;
    std::vector<std::string> entries;
    std::vector<IssueTag> tags;
  };
  // In the last case NOL-1 is mentioned, and "nol-1" from the list only sets its second flag.
  // "##o/r#7" and "o/r#7" are the same issue once the leading marks are gone, so they add one tag,
  // and "junk" adds none.
  const Case cases[] = {
      {"in parentheses", "fix (#o/r#5) today", {}, {{"o/r#5", true, false}}},
      {"quotes and brackets before",
       "\"#o/r#5\" ['#NOL-2]",
       {},
       {{"o/r#5", true, false}, {"NOL-2", true, false}}},
      {"a Linear key in lower case", "see #nol-53.", {}, {{"NOL-53", true, false}}},
      {"\"#\" after other letters", "abc#o/r#5 x#nol-1", {}, {}},
      {"each once", "#o/r#5 and #o/r#5", {}, {{"o/r#5", true, false}}},
      {"mentioned and listed", "#o/r#5", {"#o/r#5"}, {{"o/r#5", true, true}}},
      {"list entries after the mentions",
       "#NOL-1",
       {"##o/r#7", "junk", "nol-1", "o/r#7"},
       {{"NOL-1", true, true}, {"o/r#7", false, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(github_issue_refs(c.prompt, c.entries), c.tags);
  }
}

TEST(SessionIssues, TheReferencesOfATextInOrderEachOnce) {
  // A Linear key is put in upper case before it is compared, so "#nol-53" repeats "#NOL-53" and is
  // dropped. The order is that of the first appearance.
  EXPECT_EQ(issue_refs_in_text("see #NOL-53, and [#owner/repo#12] or #nol-53"),
            (std::vector<std::string>{"NOL-53", "owner/repo#12"}));
  // Only the first reference counts: "#5" names no repository, "-o" starts with a hyphen,
  // "o/re/po" has a slash too many, and the last "#" follows a letter.
  EXPECT_EQ(issue_refs_in_text("(\"#o/r#5\") #5 #-o/r#1 #o/re/po#3 x#NOL-1"),
            (std::vector<std::string>{"o/r#5"}));
  EXPECT_TRUE(issue_refs_in_text("").empty());
}

TEST(SessionIssues, ThePromptAndTheLinksPutTogether) {
  const IssueRef five{IssueTracker::Github, "I_5", "o/r#5", "Crash on start", "https://x/5"};
  const IssueRef six{IssueTracker::Github, "I_6", "o/r#6", "  ", "https://x/6"};
  // What the composer builds itself for a listed issue that was not found: the identifier serves
  // as the id too, and title and url stay empty.
  const IssueRef standing{IssueTracker::Linear, "NOL-53", "NOL-53", "", ""};
  struct Case {
    const char* name;
    std::vector<IssueTag> tags;
    // Matched to the tags by position, so nullopt says that the issue at that place was looked up
    // and not found.
    std::vector<std::optional<IssueRef>> found;
    // Holds the prompt's text, then the issues to link, then those of them that were listed. A
    // mention alone reaches only the first of the two lists.
    PromptIssues out;
  };
  // A missing entry differs from nullopt: with two listed tags and one result, o/r#6 vanishes,
  // while nullopt in its place would have kept it by its identifier alone.
  const Case cases[] = {
      {"nothing named", {}, {}, {"go", {}, {}}},
      {"a listed issue the prompt does not mention adds its line",
       {{"o/r#5", false, true}},
       {five},
       {"go\n\n#o/r#5 Crash on start", {five}, {five}}},
      {"lines are joined by line feeds; a blank title gives the identifier alone",
       {{"o/r#5", false, true}, {"o/r#6", false, true}},
       {five, six},
       {"go\n\n#o/r#5 Crash on start\n#o/r#6", {five, six}, {five, six}}},
      {"a listed issue not found stands by",
       {{"NOL-53", false, true}},
       {std::nullopt},
       {"go\n\n#NOL-53", {standing}, {standing}}},
      {"a mention not found is dropped", {{"o/r#5", true, false}}, {std::nullopt}, {"go", {}, {}}},
      {"a mention found is linked without a line",
       {{"o/r#5", true, false}},
       {five},
       {"go", {five}, {}}},
      {"mentioned and listed: no line, a listed link",
       {{"o/r#5", true, true}},
       {five},
       {"go", {five}, {five}}},
      {"pairs end with the shorter list",
       {{"o/r#5", false, true}, {"o/r#6", false, true}},
       {five},
       {"go\n\n#o/r#5 Crash on start", {five}, {five}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(compose_issue_prompt("go", c.tags, c.found), c.out);
  }
}

}  // namespace
}  // namespace nolm::issues
