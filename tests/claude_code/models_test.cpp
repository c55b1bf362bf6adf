// Claude Code's model list as read from an initialize answer, the lookups
// over it and the choice of effort.

#include <gtest/gtest.h>

#include "harness/claude_code/models.h"

namespace nolm::claude_code {
namespace {

using nlohmann::json;
using records::Effort;

// Hand-written initialize answers go through claude_models_from_answer, and the tests check which
// entries survive, in what order, and with which efforts. Labels are tested one step lower, on
// single entries read as Row, together with the splitter that cuts version numbers out of resolved
// names. The last test looks names up with claude_model and passes the result to effective_effort,
// which settles the effort for a model. Nothing here starts a program, so the tests share no state
// and can run in any order.
std::vector<std::string> ids(const std::vector<ModelOption>& models) {
  std::vector<std::string> out;
  for (const auto& m : models) out.push_back(m.id);
  return out;
}

// Five of the ten entries are dropped: "default", a disabled one, one whose disabled is not a
// boolean, one without a displayName and one whose description is a number. A bad entry costs only
// itself, never the whole list.
TEST(ClaudeModelsTest, EntriesAreFilteredAndRankedByThePresets) {
  json answer = {{"models",
                  {{{"value", "default"}, {"displayName", "Default"}},
                   {{"value", "claude-new-7"}, {"displayName", "New 7"}},
                   {{"value", "sonnet"}, {"displayName", "Sonnet"}},
                   {{"value", "zeta"}, {"displayName", "Zeta"}},
                   {{"value", "opus"}, {"displayName", "Opus"}, {"disabled", false}},
                   {{"value", "haiku"}, {"displayName", "Haiku"}, {"disabled", true}},
                   {{"value", "fable"}, {"displayName", "Fable"}, {"disabled", "soon"}},
                   {{"value", "nameless"}},
                   {{"value", "odd"}, {"displayName", "Odd"}, {"description", 5}},
                   {{"value", "unknown"}, {"displayName", "Unknown"}}}}};
  auto models = claude_models_from_answer(answer);
  // Not secondary and not a preset first, presets in their order, then the
  // full names.
  EXPECT_EQ(ids(models), (std::vector<std::string>{"zeta", "", "opus", "sonnet", "claude-new-7"}));
  // The arg carries the entry's value as it was sent.
  EXPECT_EQ(models[1].arg, "unknown");
  EXPECT_FALSE(models[0].secondary);
  EXPECT_TRUE(models[3].secondary);  // the preset's flag
  // This name has no preset to take the flag from, yet it is secondary and so ranks last.
  EXPECT_TRUE(models[4].secondary);
  EXPECT_TRUE(claude_models_from_answer(json{{"models", json::array()}}).empty());
  // A models field that is not an array reads as an empty list, not as an error.
  EXPECT_TRUE(claude_models_from_answer(json{{"models", "none"}}).empty());
}

// The values a to d all fall into the same rank, so they keep the order they were sent in, and the
// indexes below rely on that.
TEST(ClaudeModelsTest, EffortsAndFastMode) {
  json answer = {{"models",
                  {{{"value", "a"},
                    {"displayName", "A"},
                    {"supportsEffort", false},
                    {"supportedEffortLevels", {"low", "high"}}},
                   {{"value", "b"},
                    {"displayName", "B"},
                    {"supportsEffort", true},
                    {"supportedEffortLevels", {"low", "turbo", "ultra"}}},
                   {{"value", "c"},
                    {"displayName", "C"},
                    {"supportsEffort", true},
                    {"supportedEffortLevels", {"low", "high", "max"}},
                    {"supportsFastMode", true}},
                   {{"value", "d"},
                    {"displayName", "D"},
                    {"supportsFastMode", true},
                    {"resolvedModel", "claude-opus-4-8-20260101"}}}}};
  auto models = claude_models_from_answer(answer);
  ASSERT_EQ(models.size(), 4u);
  // supportsEffort false wins over the levels sent beside it, so there is no default either.
  EXPECT_TRUE(models[0].efforts.empty());
  EXPECT_EQ(models[0].default_effort, std::nullopt);
  // "turbo" is not a known level and is skipped without losing its neighbours. The outer
  // parentheses keep the macro from splitting at the comma inside the braces.
  EXPECT_EQ(models[1].efforts, (std::vector<Effort>{Effort::Low, Effort::Ultra}));
  // High is the default where it is offered, even with max beside it as in c. Without it, low and
  // ultra give Ultra.
  EXPECT_EQ(models[1].default_effort, Effort::Ultra);
  EXPECT_EQ(models[2].default_effort, Effort::High);
  EXPECT_TRUE(models[2].supports_fast);
  // supportsFastMode alone is not enough: d sends it as true, just as c does, and still gets no
  // fast mode.
  EXPECT_FALSE(models[3].supports_fast);
}

// A description counts only if its part before the dot starts with the name. Otherwise the version
// comes from a resolvedModel made of "claude-", the lowercased name, a dash and numbers:
// claude-sonnet-4-5-20250929 gives 4 and 5, the date is left out, and the label is "Sonnet 4.5".
// With neither, the trimmed name stands.
TEST(ClaudeModelsTest, Labels) {
  struct Case {
    json entry;
    std::string label;
  };
  const std::vector<Case> cases = {
      {{{"displayName", " Opus 4.1 "}}, "Opus 4.1"},
      // Every White_Space character is trimmed, not only the ASCII blanks.
      {{{"displayName", "\u00a0Opus\f"}, {"resolvedModel", "claude-opus-4-8"}}, "Opus 4.8"},
      {{{"displayName", "\u3000Haiku\v"}}, "Haiku"},
      {{{"displayName", "Sonnet"}, {"description", "Sonnet 4.5 \u00b7 Fast"}}, "Sonnet 4.5"},
      {{{"displayName", "Sonnet"}, {"resolvedModel", "claude-sonnet-4-5-20250929"}}, "Sonnet 4.5"},
      {{{"displayName", "Sonnet"}, {"resolvedModel", "claude-SONNET-5"}}, "Sonnet 5"},
      {{{"displayName", "Sonnet"}, {"description", "Fast model"}, {"resolvedModel", "sonnet-4"}},
       "Sonnet"},
      {{{"displayName", "Haiku"}, {"resolvedModel", "claude-haiku-latest"}}, "Haiku"},
      {{{"displayName", "Opus"}, {"resolvedModel", "claude-opus-4-8"}}, "Opus 4.8"},
      {{{"displayName", "Opus"}, {"resolvedModel", "claude-opus-4-8-20260101"}}, "Opus 4.8"},
      {{{"displayName", "Opus"}, {"resolvedModel", "claude-opus-"}}, "Opus"},
      {{{"displayName", "Opus"}, {"resolvedModel", "claude-opusx-4"}}, "Opus"},
      {{{"displayName", "Opus"}, {"resolvedModel", "claude-opus"}}, "Opus"},
      // The name is matched whole, dashes and all, then the dash before the version.
      {{{"displayName", "Sonnet-Lite"}, {"resolvedModel", "claude-sonnet-lite-4-5"}},
       "Sonnet-Lite 4.5"},
      {{{"displayName", "Sonnet-Lite"}, {"resolvedModel", "claude-sonnet-4-5"}}, "Sonnet-Lite"},
      {{{"displayName", "Opus"},
        {"description", "Sonnet 4 \u00b7 x"},
        {"resolvedModel", "claude-opus-5"}},
       "Opus 5"},
      {{{"displayName", "Opus"},
        {"description", "Opus 6 \u00b7 x"},
        {"resolvedModel", "claude-opus-5"}},
       "Opus 6"},
  };
  using Pieces = std::vector<std::string_view>;
  EXPECT_EQ(leading_number_pieces("4-5-", '-'), (Pieces{"4", "5"}));
  // Splitting stops at the first piece that is not a short number, so an eight-digit date in front
  // leaves nothing, while the seven digits below still count.
  EXPECT_EQ(leading_number_pieces("20260101-4-5", '-'), Pieces{});
  EXPECT_EQ(leading_number_pieces("1-x-2", '-'), (Pieces{"1"}));
  EXPECT_EQ(leading_number_pieces("1234567", '-'), (Pieces{"1234567"}));
  // The copy is needed because cases is const and each entry still has to be given a value.
  for (auto c : cases) {
    c.entry["value"] = "m";
    // The namespace is spelled out because plain json means nlohmann's type here.
    auto row = nolm::json::from_json<Row>(c.entry);
    ASSERT_TRUE(row) << c.entry.dump();
    EXPECT_EQ(claude_model_label(*row), c.label) << c.entry.dump();
  }
}

TEST(ClaudeModelsTest, LookupsAndEffort) {
  // A full name that starts with "claude-" is accepted without being in a list, and serves as both
  // label and arg. A slash in it, or another prefix, makes the lookup fail.
  auto full = claude_model("claude-sonnet-9");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->label, "claude-sonnet-9");
  EXPECT_EQ(full->arg, "claude-sonnet-9");
  EXPECT_TRUE(full->secondary);
  EXPECT_TRUE(full->efforts.empty());
  EXPECT_FALSE(claude_model("claude-x/y"));
  EXPECT_FALSE(claude_model("gpt-5"));
  EXPECT_FALSE(claude_model(""));
  auto preset = claude_model("opus");
  ASSERT_TRUE(preset);
  EXPECT_EQ(preset->label, "Opus 5.5");
  // An effort the model does not offer is replaced by its default, so asking for Ultra gives the
  // same High as asking for nothing.
  EXPECT_EQ(effective_effort(*preset, Effort::Ultra), Effort::High);
  EXPECT_EQ(effective_effort(*preset, Effort::Low), Effort::Low);
  EXPECT_EQ(effective_effort(*preset, std::nullopt), Effort::High);
  // With no efforts to choose from, even an explicit wish comes back as none.
  EXPECT_EQ(effective_effort(*full, Effort::Low), std::nullopt);
}

}  // namespace
}  // namespace nolm::claude_code
