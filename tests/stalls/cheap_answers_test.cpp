// What the stall code reads from a cheap-model run (the tail of standard
// error, Claude Code's JSON result) and the triage question it asks.
#include "stalls/cheap_answers.h"

#include <gtest/gtest.h>

namespace nolm::stalls {
namespace {

// error_detail gives back either nothing or ": " followed by the text, so the separator is present
// only when there is something to show after it.
TEST(ErrorDetail, TheFirstLineLeftOnceTerminalCodesAreGone) {
  // A line that is blank, or blank once its codes are stripped, is passed over: in the fifth row
  // the first line holds only colour codes, so "second" is the answer. Tabs and the 0x7f control
  // go, and a byte that is not UTF-8 turns into U+FFFD. The limit is 300 characters, not bytes:
  // 299 letters and two accented ones keep 299 letters and one accented one, which is 301 bytes.
  struct Case {
    std::string in;
    std::string tail;
  } cases[] = {
      {"", ""},
      {"\n\n  \n", ""},
      {"first\nsecond\n", ": first"},
      {"\n  \nfirst\nsecond", ": first"},
      {"\x1b[31m\x1b[0m\n\x1b[2K\r\nsecond\n", ": second"},
      {"\x1b[1;31merror\x1b[0m: \x1b]8;;http://x\x07link\x1b]8;;\x1b\\ end", ": error: link end"},
      {"tab\there\x7f\n", ": tabhere"},
      {std::string("bad \xff byte"), ": bad \xef\xbf\xbd byte"},
      {std::string(301, 'a') + "\n", ": " + std::string(300, 'a')},
      {std::string(299, 'a') + "\xc3\xa9\xc3\xa9", ": " + std::string(299, 'a') + "\xc3\xa9"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_detail(c.in), c.tail) << c.in;
}

// The reader returns either the answer text with a ready-made usage phrase, or an error string
// that can be shown as it is.
TEST(ClaudeAnswer, TheFirstJsonLineIsTheResult) {
  // The log line is skipped because it does not open an object, while blanks before the brace are
  // accepted. Tokens come to 3 + 4 = 7, since the negative and the fractional count add nothing,
  // and the cost 0.000126 is rounded to five decimals, 0.00013. The second object and the trailing
  // words have no effect.
  auto ok = read_claude_json(
      "log line\n"
      "  {\"result\":\"BOT\",\"usage\":{\"input_tokens\":3,\"output_tokens\":4,"
      "\"cache_read_input_tokens\":-2,\"cache_creation_input_tokens\":1.5},"
      "\"total_cost_usd\":0.000126}\n{\"result\":\"later\"}\ntrailing words\n");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->text, "BOT");
  EXPECT_EQ(ok->usage, ", 7 tokens, $0.00013");
  // With no usage and no cost the token count still appears, as zero, but the dollar part is left
  // out.
  auto bare = read_claude_json("{\"result\":\"x\"}");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->usage, ", 0 tokens");

  // A line that opens with a bracket does not count as the JSON result. The error flag is looked
  // at before the result's type, so a numeric result beside it yields the error message with an
  // empty detail, not "no result"; a null result without the flag counts as missing.
  struct Case {
    std::string out;
    std::string error;
  } cases[] = {
      {"", "no JSON from claude"},
      {"text only\n [not json\n", "no JSON from claude"},
      {"{\"is_error\":true,\"result\":\"limit\"}", "claude answered an error: limit"},
      {"{\"is_error\":true,\"result\":5}", "claude answered an error: "},
      {"{\"result\":null}", "claude's JSON has no result"},
  };
  for (const auto& c : cases) {
    auto failed = read_claude_json(c.out);
    ASSERT_FALSE(failed) << c.out;
    EXPECT_EQ(failed.error(), c.error);
  }
  // An object that opens but is cut short is a parse failure, kept apart from "no JSON from
  // claude". Only the fixed start of the message is compared.
  auto broken = read_claude_json("{\"result\":");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("claude's JSON did not parse: ")) << broken.error();
}

// Sets the number and nothing else, so each test below states just the fields it depends on and
// the rest shows how defaults are worded.
github::PrMark pr(uint64_t number) {
  github::PrMark mark;
  mark.number = number;
  return mark;
}

TEST(TriagePrompt, PullRequestStatePhrases) {
  // The draft flag is set as well to show that a merged pull request ends the phrase at once:
  // draft, checks and review are not mentioned.
  auto merged = pr(3);
  merged.state = github::PrMarkState::Merged;
  merged.is_draft = true;
  // Both a conflict and a branch that is behind are set, and only the conflict is reported, so the
  // two share one place in the phrase and the conflict wins.
  auto draft = pr(4);
  draft.is_draft = true;
  draft.mergeable = "CONFLICTING";
  draft.merge_state_status = "BEHIND";
  draft.checks_state = github::PrChecksState::Failing;
  draft.review_decision = "CHANGES_REQUESTED";
  auto behind = pr(5);
  behind.merge_state_status = "BEHIND";
  behind.checks_state = github::PrChecksState::Running;
  behind.review_decision = "REVIEW_REQUIRED";
  // Here the conflict is known from the merge state alone, with the mergeable field left unset.
  // Checks left at their default read as "passing or none".
  auto dirty = pr(6);
  dirty.merge_state_status = "DIRTY";
  dirty.review_decision = "APPROVED";
  EXPECT_EQ(pr_state_phrase(merged), "#3, merged");
  EXPECT_EQ(pr_state_phrase(draft),
            "#4, draft, merge conflicts, checks failing, a review asked for changes");
  EXPECT_EQ(pr_state_phrase(behind),
            "#5, ready for review, behind its base branch, checks running, waiting on a review");
  EXPECT_EQ(pr_state_phrase(dirty),
            "#6, ready for review, merge conflicts, checks passing or none, review approved");
  EXPECT_EQ(pr_state_phrase(pr(7)),
            "#7, ready for review, checks passing or none, no review required");
}

TEST(TriagePrompt, ReadyAndPullRequestFillTheTemplate) {
  const std::string plain =
      stall_triage_prompt("  \n Pick a colour? \n", std::nullopt, std::nullopt);
  EXPECT_TRUE(plain.starts_with("A coding task run by an agent has gone quiet"));
  EXPECT_TRUE(plain.ends_with("It has no pull request.\n\n<message>\nPick a colour?\n</message>"))
      << plain;
  EXPECT_NE(plain.find("no message at all.\n\nReply with one line and nothing else:\nUSER: <what "
                       "the user is asked, in one short line>\nBOT\n\nThe USER line"),
            std::string::npos);
  EXPECT_NE(plain.find("naming the thing to do: \"Look at draft PR #12 and say go\", \"Pick light "
                       "or dark default\", \"Try the new sign-in flow in the dev app\".\n\n"),
            std::string::npos);
  // The NONE answer is offered only when a ready pull request number is passed, so a prompt
  // without one must not contain the word.
  EXPECT_EQ(plain.find("NONE"), std::string::npos);

  // The second argument supplies the state line near the end, the third the merge paragraph and
  // the extra NONE choice.
  const std::string ready = stall_triage_prompt("Done.", pr(9), 9);
  EXPECT_NE(ready.find("no message at all.\n\nIts pull request #9 can merge now, and the user "
                       "merges it from a card. Answer USER only if its message asks the user to "
                       "try or check something before merging, NONE if it asks nothing of the "
                       "user, and BOT as above.\n\nReply with one line"),
            std::string::npos)
      << ready;
  EXPECT_NE(ready.find("in one short line>\nNONE\nBOT\n\n"), std::string::npos);
  EXPECT_NE(ready.find("Its pull request: #9, ready for review, checks passing or none, no review "
                       "required.\n\n<message>\nDone.\n</message>"),
            std::string::npos);

  // The task's own text is a value: braces in it are not filled again.
  const std::string braces = stall_triage_prompt("see {pr} and {ready}", std::nullopt, 3);
  // A ready number is passed here, so a second filling pass would have a value to put in place of
  // {ready}; the braces coming through intact rules that out.
  EXPECT_TRUE(braces.ends_with("<message>\nsee {pr} and {ready}\n</message>")) << braces;
}

}  // namespace
}  // namespace nolm::stalls
