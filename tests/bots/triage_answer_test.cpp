// Reading a cheap model's triage answer into a verdict.
#include "bots/triage_answer.h"

#include <gtest/gtest.h>

namespace nolm::bots {
namespace {

// An answer counts only when exactly one line is not blank. That line must be NONE or start with
// USER: in either case of letters, once wrapping marks are stripped; anything else gives the
// default verdict.
TEST(TriageAnswer, OneLineDecides) {
  using K = TriageVerdict::Kind;
  // An ask is cut after 120 characters and gets an ellipsis. The table tries 130 and 121, which
  // are cut, and 120, which stays whole.
  const std::string long_ask(130, 'x');
  struct Case {
    std::string answer;
    // This matters for NONE alone: when true it gives the user's verdict without an ask, when
    // false the default one.
    bool ready;
    TriageVerdict verdict;
  } cases[] = {
      {"USER: Pick light or dark default", false, {K::User, "Pick light or dark default"}},
      {"\n  user:   Pick   light\tor dark  \n\n", false, {K::User, "Pick light or dark"}},
      {"**USER: Say go**", false, {K::User, "Say go"}},
      {"`\"User: Try it\"`", false, {K::User, "Try it"}},
      {"USER:", false, {}},
      {"USER:   ", false, {}},
      {"BOT", false, {}},
      {"NONE", false, {}},
      {"none", true, {K::User, std::nullopt}},
      {"*NONE*", true, {K::User, std::nullopt}},
      {"USER: Say go\nBOT", false, {}},
      // Every line break parts lines, a lone CR and Unicode's own among them.
      {"USER: Say go\rBOT", false, {}},
      {"USER: Say go\u2028BOT", false, {}},
      {"USER: Say go\vBOT", false, {}},
      {"USER: Say go\r\n", false, {K::User, "Say go"}},
      {"\r\nUSER: Say go\u2029", false, {K::User, "Say go"}},
      {"Thinking...\nUSER: Say go", false, {}},
      {"", false, {}},
      {"USER: " + long_ask, false, {K::User, std::string(120, 'x') + "…"}},
      {"USER: " + std::string(121, 'y'), false, {K::User, std::string(120, 'y') + "…"}},
      {"USER: " + std::string(120, 'y'), false, {K::User, std::string(120, 'y')}},
      {"USER: Look at draft PR #12 and say go",
       false,
       {K::User, "Look at draft PR #12 and say go"}},
      {"user: **`Look at draft PR #12 and say go.`",
       false,
       {K::User, "Look at draft PR #12 and say go"}},
      {"USER: 'Merge it' .", false, {K::User, "Merge it"}},
      {"USER: <the branch name>", false, {K::User, "the branch name"}},
      {"USER: ...", false, {}},
      {"USER: don't wait", false, {K::User, "don't wait"}},
      {"None", true, {K::User, std::nullopt}},
      {"NONE", true, {K::User, std::nullopt}},
      {"None", false, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_triage_answer(c.answer, c.ready), c.verdict) << c.answer;
  }
}

TEST(TriageAnswer, DebugForm) {
  // An empty verdict is a Bot verdict, so each `{}` in the table above means Bot.
  EXPECT_EQ(debug_text({}), "Bot");
  EXPECT_EQ(debug_text({TriageVerdict::Kind::User, std::nullopt}), "User(None)");
  // Quotes inside the ask are escaped with a backslash, so its end stays clear.
  EXPECT_EQ(debug_text({TriageVerdict::Kind::User, "Say \"go\""}),
            "User(Some(\"Say \\\"go\\\"\"))");
}

}  // namespace
}  // namespace nolm::bots
