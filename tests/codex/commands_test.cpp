/*
 * Checks what is sent to Codex for a turn and how its model list is turned into the one offered.
 * Slash text is cut down to a skill's arguments and built into input items. Model rows go from
 * JSON to Row to ModelOption, then are ranked, and a default is picked from the ranked list. The
 * order key tested last relies on the listed models and the presets together.
 */
#include "harness/codex/commands.h"

#include <gtest/gtest.h>

#include "harness/codex/models.h"

namespace nolm::codex {
namespace {

using nlohmann::json;

TEST(CodexSkills, ArgumentsAndTurnInput) {
  struct Case {
    const char* text;
    const char* words;
  };
  // The first word is dropped whatever it holds, and the rest is trimmed: "//review  x  " gives
  // "x" and "///" gives nothing. A tab or the wide space U+3000 ends the first word just as a
  // plain space does.
  for (auto [text, words] :
       {Case{"/review fix the tests", "fix the tests"}, Case{"/review", ""},
        Case{"//review  x  ", "x"}, Case{"///", ""}, Case{"/review\u3000wide space ", "wide space"},
        Case{"/review\tTab", "Tab"}}) {
    EXPECT_EQ(skill_arguments(text), words) << text;
  }
  // The skill item is passed on unchanged and the text item holds only the arguments, so it is
  // left out when there are none. Without a skill the text item stays, even empty, and the images
  // follow in order.
  json skill = {{"type", "skill"}, {"name", "review"}, {"path", "/s/review/SKILL.md"}};
  EXPECT_EQ(codex_input_items(skill, "/review fix the tests", {}),
            json::array({skill, {{"type", "text"}, {"text", "fix the tests"}}}));
  EXPECT_EQ(codex_input_items(skill, "/review", {}), json::array({skill}));
  EXPECT_EQ(codex_input_items(std::nullopt, "", {"/a.png", "/b.png"}),
            json::array({{{"type", "text"}, {"text", ""}},
                         {{"type", "localImage"}, {"path", "/a.png"}},
                         {{"type", "localImage"}, {"path", "/b.png"}}}));
}

// Builds a row as the reader would from JSON; the id given here replaces any id in the additional
// members.
Row row(std::string id, json more = json::object()) {
  more["id"] = std::move(id);
  auto read = nolm::json::from_json<Row>(more);
  EXPECT_TRUE(read) << read.error().to_string();
  return *read;
}

// Marks a secondary model with a star, so one list of strings checks both the order and the split.
std::vector<std::string> ids(const std::vector<ModelOption>& models) {
  std::vector<std::string> out;
  for (const auto& m : models) out.push_back(m.id + (m.secondary ? "*" : ""));
  return out;
}

TEST(CodexModelRows, RowsBecomeModels) {
  // This id belongs to a known model, so the known id and label win over the row's displayName,
  // while arg keeps the row's own id.
  auto older = row_to_model(row("gpt-5.5", {{"displayName", "ignored"}}));
  EXPECT_EQ(older.id, "gpt55");
  EXPECT_EQ(older.label, "GPT-5.5");
  EXPECT_EQ(older.arg, "gpt-5.5");
  // Efforts that aren't recognised, here "minimal" and null, are skipped without failing the row.
  // The row names no default, so the default comes from those left.
  auto efforts = row_to_model(row("x", json::parse(R"({"supportedReasoningEfforts":[
      {"reasoningEffort":"minimal"},{"reasoningEffort":"high"},{"reasoningEffort":null}]})")));
  EXPECT_EQ(efforts.efforts, (std::vector<records::Effort>{records::Effort::High}));
  EXPECT_EQ(efforts.default_effort, records::Effort::High);
  EXPECT_EQ(efforts.label, "x");
  // Efforts given as texts count as well, in their order.
  auto texts = row_to_model(row("x", json::parse(R"({"supportedReasoningEfforts":["low","high"]})")));
  EXPECT_EQ(texts.efforts, (std::vector<records::Effort>{records::Effort::Low, records::Effort::High}));
  EXPECT_EQ(texts.default_effort, records::Effort::Low);
  auto words = row_to_model(row("x", json::parse(R"({"supportedReasoningEfforts":["minimal",1,{}]})")));
  EXPECT_TRUE(words.efforts.empty());
  EXPECT_FALSE(words.default_effort);
  auto none = row_to_model(row("unknown"));
  EXPECT_EQ(none.id, "");
  EXPECT_FALSE(none.default_effort);
  EXPECT_TRUE(none.accepts_images);
  // Images count as accepted unless the row lists its modalities without them. For fast mode, a
  // service tier must be an object with the id "priority", while an additional speed tier is the
  // bare word "fast".
  EXPECT_FALSE(row_to_model(row("t", {{"inputModalities", {"text"}}})).accepts_images);
  EXPECT_TRUE(row_to_model(row("t", {{"serviceTiers", {{{"id", "priority"}}}}})).supports_fast);
  EXPECT_FALSE(row_to_model(row("t", {{"serviceTiers", {"priority"}}})).supports_fast);
  EXPECT_TRUE(row_to_model(row("t", {{"additionalSpeedTiers", {"fast"}}})).supports_fast);
}

// Hidden rows and rows with an empty id are dropped. The unknown "brand-new" goes ahead of the
// built-in models although it was added after them, and the first three keep primary rank.
TEST(CodexModelRows, NewModelsFirstAndThreePrimary) {
  std::vector<Row> rows;
  for (const auto& builtin : harness::codex_builtin_models()) rows.push_back(row(builtin.arg));
  rows.push_back(row("gpt-5.5"));
  rows.push_back(row("brand-new"));
  rows.push_back(row("hidden-one", {{"hidden", true}}));
  rows.push_back(row(""));
  auto ranked = rank_codex_models(rows);
  EXPECT_EQ(ids(ranked),
            (std::vector<std::string>{"brand-new", "gpt-6.2-sol", "gpt-6.2-astra", "gpt-6.1-sol*",
                                      "gpt-6.1-terra*", "gpt6_astra*", "gpt-6-sol*", "gpt56_sol*",
                                      "gpt-6-luna*", "gpt56_terra*", "gpt56_luna*", "gpt55*"}));
  // Being first isn't enough to be the default: "brand-new" leads the list but is passed over.
  // Likewise below, "gpt-6-sol" wins although it is listed second.
  EXPECT_EQ(pick_codex_default(ranked), "gpt-6.2-sol");
  std::vector<ModelOption> fewer;
  for (const auto& id : {"gpt56_sol", "gpt-6-sol"}) {
    ModelOption m;
    m.id = id;
    fewer.push_back(m);
  }
  EXPECT_EQ(pick_codex_default(fewer), "gpt-6-sol");
  EXPECT_EQ(pick_codex_default({}), "");
  EXPECT_EQ(codex_default_models().size(), 13u);
}

// One key sorts the listings: a listed model's place, after them an
// unlisted preset, before them anything else.
TEST(CodexModels, TheOrderKeyOfListedPresetAndUnknownIds) {
  std::vector<ModelOption> listed;
  for (const auto& id : {"first", "second", "third"}) {
    ModelOption m;
    m.id = id;
    listed.push_back(m);
  }
  const std::string preset = codex_default_models().back().id;
  EXPECT_EQ(model_order_key(listed, "third"), 2);
  // The largest 64-bit signed value, which puts an unlisted preset behind any place in the list;
  // -1 below sorts ahead of place 0.
  EXPECT_EQ(model_order_key(listed, preset), 9223372036854775807);
  EXPECT_EQ(model_order_key(listed, "elsewhere"), -1);
  listed.push_back(codex_default_models().back());
  EXPECT_EQ(model_order_key(listed, preset), 3) << "a listed preset keeps its place";
}

}  // namespace
}  // namespace nolm::codex
