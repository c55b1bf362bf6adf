// OpenCode's elicitation forms as question cards, and the answers worded
// back as the form's content.

#include <gtest/gtest.h>

#include "harness/opencode/questions.h"

namespace nolm::opencode {
namespace {

using nlohmann::json;

// Wraps the properties in the params of an elicitation request. Passing something other than an
// object, such as an array, is allowed and gives a malformed form for the refusal test.
json form_of(const json& properties) {
  return {{"toolCallId", "call-1"}, {"requestedSchema", {{"properties", properties}}}};
}

// q2 with choices One (1) and b, free text through q2_custom; q10 plain.
json sample() {
  return form_of(json::parse(R"({
    "q10": {"type": "string", "title": "Name"},
    "q2": {"type": "string", "description": "Pick one", "title": "Choice",
           "oneOf": [{"const": 1, "title": "One", "description": "the first"},
                     {"const": "b"}, {"const": 3}, {"title": "no const"}]},
    "q2_custom": {"type": "string"}
  })"));
}

// nlohmann::json keeps object keys sorted as text, which puts "q10" before "q2". Ordering by
// length restores the numbering, so q2 comes first.
TEST(OpenCodeQuestions, PropertiesBecomeQuestionsInLengthOrder) {
  auto form = questions_from_form(sample());
  ASSERT_TRUE(form);
  // Three properties make two questions, because q2_custom only allows free text for q2.
  ASSERT_EQ(form->questions.size(), 2u);
  const auto& pick = form->questions[0];
  EXPECT_EQ(pick.question, "Pick one");
  EXPECT_EQ(pick.header, "Choice");
  EXPECT_FALSE(pick.multi_select);
  EXPECT_TRUE(pick.free_text);
  ASSERT_EQ(pick.options.size(), 2u);  // a number without a title, or no const, is left out
  EXPECT_EQ(pick.options[0].label, "One");
  EXPECT_EQ(pick.options[0].description, "the first");
  // Without a title, a string const serves as its own label.
  EXPECT_EQ(pick.options[1].label, "b");
  // Only a title: it is question and header; no options means free text.
  const auto& name = form->questions[1];
  EXPECT_EQ(name.question, "Name");
  EXPECT_EQ(name.header, "Name");
  EXPECT_TRUE(name.options.empty());
  EXPECT_TRUE(name.free_text);
  // The map is keyed by the question's text, as the answers are. Each label leads to its const in
  // the original type, so "One" gives the number 1 and not "1".
  EXPECT_EQ(
      form->answer_map["Pick one"],
      json::parse(R"({"key":"q2","values":{"One":1,"b":"b"},"multi":false,"custom":"q2_custom"})"));
  EXPECT_EQ(form->answer_map["Name"]["custom"], nullptr);
}

TEST(OpenCodeQuestions, FormsTheCardCannotDrawAreRefusedWhole) {
  // One property that cannot be drawn refuses the whole form, even beside a good one, as with "a"
  // and "b". A lone "_custom" property belongs to no question, so that form counts as empty.
  const std::vector<json> refused = {
      json::object(),
      form_of(json::array()),
      form_of(json::object()),
      form_of(json::parse(R"({"only_custom": {"type": "string", "title": "x"}})")),
      form_of(json::parse(R"({"a": {"type": "string", "title": "A"},
                              "b": {"type": "boolean", "title": "B"}})")),
      form_of(json::parse(R"({"a": {"title": "no type"}})")),
      form_of(json::parse(R"({"a": {"type": "string"}})")),
      form_of(json::parse(R"({"a": {"type": "string", "title": 5}})")),
  };
  for (const auto& params : refused) EXPECT_FALSE(questions_from_form(params)) << params.dump();
}

TEST(OpenCodeQuestions, SingleChoiceAnswersSendTheConstOrTheText) {
  auto form = questions_from_form(sample());
  ASSERT_TRUE(form);
  struct Case {
    std::map<std::string, std::string> answers;
    json content;
  };
  // A label is matched after trimming, so " One " sends 1. Text matching no label goes to the
  // custom property exactly as typed, while a question without options sends it under its own key.
  // An answer to an unknown question is left out.
  const std::vector<Case> cases = {
      {{{"Pick one", " One "}}, {{"q2", 1}}},
      {{{"Pick one", "b"}}, {{"q2", "b"}}},
      {{{"Pick one", " maybe "}},
       {{"q2_custom", " maybe "}}},  // untrimmed, under the free-text name
      {{{"Name", "Ada"}}, {{"q10", "Ada"}}},
      {{{"Unknown question", "x"}}, json::object()},
  };
  for (const auto& c : cases) {
    auto reply = opencode_questions_reply(form->answer_map, c.answers);
    EXPECT_EQ(reply, json({{"action", "accept"}, {"content", c.content}})) << c.content.dump();
  }
  // Comparing the dumped text pins the exact JSON, without relying on how nlohmann reads the brace
  // lists above.
  EXPECT_EQ(opencode_questions_reply(form->answer_map, {{"Name", "Ada"}}).dump(),
            R"({"action":"accept","content":{"q10":"Ada"}})");
}

TEST(OpenCodeQuestions, MultipleChoiceAnswersSplitAtCommas) {
  auto make = [](bool custom) {
    json properties = {{"m",
                        {{"type", "array"},
                         {"description", "Which"},
                         {"items", {{"anyOf", json::parse(R"([{"const":1,"title":"One"},
                                                               {"const":"b","title":"b"}])")}}}}}};
    if (custom) properties["m_custom"] = {{"type", "string"}};
    // value() throws if the form is refused, so a mistake in the sample cannot pass unnoticed.
    return questions_from_form(form_of(properties)).value();
  };
  auto with_custom = make(true);
  EXPECT_TRUE(with_custom.questions[0].multi_select);
  // The answer splits into "One", "x", an empty piece and "b". The labels become 1 and "b" in the
  // list, the empty piece is dropped, and "x" goes to the custom property.
  EXPECT_EQ(opencode_questions_reply(with_custom.answer_map, {{"Which", "One, x, , b"}}),
            json::parse(R"({"action":"accept","content":{"m":[1,"b"],"m_custom":"x"}})"));
  auto plain = make(false);
  // With no custom property there is nowhere to put "x", so it is left out.
  EXPECT_EQ(opencode_questions_reply(plain.answer_map, {{"Which", "One, x, , b"}}),
            json::parse(R"({"action":"accept","content":{"m":[1,"b"]}})"));
  // When no piece matches, the key is still sent with an empty list.
  EXPECT_EQ(opencode_questions_reply(plain.answer_map, {{"Which", "nothing, here"}}),
            json::parse(R"({"action":"accept","content":{"m":[]}})"));
}

TEST(OpenCodeQuestions, AnEntryWithoutAStringKeyIsSkipped) {
  // The key is a number, so there is no property name to answer under. The entry is skipped, and
  // the content must still be an object, not null.
  json map = {
      {"Q", {{"key", 3}, {"values", json::object()}, {"multi", false}, {"custom", nullptr}}}};
  EXPECT_EQ(opencode_questions_reply(map, {{"Q", "x"}})["content"], json::object());
}

}  // namespace
}  // namespace nolm::opencode
