// A union spread into an alternative of another union, enumerations with
// names sharing a value or an empty-map unit form, and values that are not
// finite in the in-memory form.

#include <gtest/gtest.h>

#include <cmath>

#include "json/codec.h"

namespace nolm::json::testing {
namespace {

struct Start {
  std::string id;
};
NOLM_JSON_RECORD(Start, "Start", field("id", &Start::id))
struct Piece {
  std::string id;
  std::string text;
};
NOLM_JSON_RECORD(Piece, "Piece", field("id", &Piece::id), field("text", &Piece::text))
using Step = std::variant<Start, Piece>;
// With index_tags the position works as a tag too: "step":1 selects Piece.
NOLM_JSON_UNION(Step, (UnionDesc<Step, 2>{.name = "Step",
                                          .tag_key = "step",
                                          .tags = {"start", "piece"},
                                          .variant_names = {"Start", "Piece"},
                                          .index_tags = true}))
struct Ping {};
NOLM_JSON_RECORD(Ping, "Ping")
using Message = std::variant<Ping, Step>;
// The second alternative is itself a union, so its tag and fields sit in the same object as
// "type", with no object nested inside.
NOLM_JSON_UNION(Message, (UnionDesc<Message, 2>{.name = "Message",
                                                .tag_key = "type",
                                                .tags = {"ping", "step"},
                                                .variant_names = {"Ping", ""}}))

enum class Mode { Plan, Auto };
// Two names read as Auto. The later entry is the one written, so the order of these two decides
// the output.
NOLM_JSON_ENUM(Mode, "Mode", {"plan", Mode::Plan}, {"acceptEdits", Mode::Auto},
               {"auto", Mode::Auto})
enum class Kind { Once, Deny };
// The function below lets an enumerator of Kind also be given as a map with an empty object, as in
// {"deny":{}}. Mode has no such function and refuses that form.
NOLM_JSON_ENUM(Kind, "Kind", {"once", Kind::Once}, {"deny", Kind::Deny})
constexpr bool nolm_json_enum_empty_map(const Kind*) { return true; }

// Reads the text and writes the value back, so a success is compared in its normal form. A failure
// gives the message with its line and column.
template <class T>
std::string outcome(std::string_view input) {
  auto r = from_str<T>(input);
  if (!r) return "error: " + r.error().to_string();
  return to_string(*r);
}

// Members may come in any order, so those met before the tags are known have to be held back, and
// errors in them surface only at the closing brace. The 5 given for "text" stands at column 9 but
// is reported at 48. A repeated "step" is caught at its name, column 45, when "type" came first,
// and at the end, column 54, when it did not.
TEST(LayerAdditions, UnionInsideAnAlternativeOfAnotherUnion) {
  const std::string piece = R"({"type":"step","step":"piece","id":"a","text":"t"})";
  // In the array form the two tags come first and the fields follow in declared order. The tags
  // are not counted, so ["step","piece","a"] has length 1 where Piece needs 2.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {piece, piece},
      {R"({"type":"step","id":"a","step":"piece","text":"t"})", piece},
      {R"({"text":"t","step":1,"id":"a","type":"step"})", piece},
      {R"(["step","piece","a","t"])", piece},
      {R"({"type":"step","step":"piece","id":"a","text":"t","type":"step"})",
       "error: duplicate field `type` at line 1 column 56"},
      {R"({"type":"step","id":"a","type":"step","step":"start"})",
       "error: duplicate field `type` at line 1 column 30"},
      {R"({"type":"step","step":"start","id":"a","step":"start"})",
       "error: duplicate field `step` at line 1 column 45"},
      {R"({"id":"a","step":"start","type":"step","step":"start"})",
       "error: duplicate field `step` at line 1 column 54"},
      {R"({"type":"step","id":"a"})", "error: missing field `step` at line 1 column 24"},
      {R"({"type":"step","step":"stop"})",
       "error: unknown variant `stop`, expected `start` or `piece` at line 1 column 29"},
      {R"(["step","piece","a"])",
       "error: invalid length 1, expected struct variant Step::Piece with 2 elements at line 1 "
       "column 20"},
      {R"(["step"])", "error: missing field `step` at line 1 column 8"},
      {R"({"text":5,"step":"piece","id":"a","type":"step"})",
       "error: invalid type: integer `5`, expected a string at line 1 column 48"},
      {R"({"id":"a","step":"piece","text":"t","type":"step","text":"u"})",
       "error: duplicate field `text` at line 1 column 61"},
      {R"({"id":"a","type":"step","text":"t","step":"piece","more":[1,]})",
       "error: trailing comma at line 1 column 61"},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(outcome<Message>(input), expected);
  }
  // Read from a held value the same way.
  auto held = from_json<Message>(nlohmann::json::parse(piece));
  // A value that is already parsed has no text positions, yet the nested union must be found in it
  // just the same.
  ASSERT_TRUE(held);
  EXPECT_EQ(to_string(*held), piece);
}

TEST(LayerAdditions, EnumerationNamesAndUnitForms) {
  EXPECT_EQ(outcome<Mode>(R"("acceptEdits")"), R"("auto")");
  EXPECT_EQ(outcome<Mode>(R"("auto")"), R"("auto")");
  EXPECT_EQ(outcome<Mode>(R"("x")"),
            "error: unknown variant `x`, expected one of `plan`, `acceptEdits`, `auto` at line 1 "
            "column 3");
  EXPECT_EQ(outcome<Mode>(R"({"auto":{}})"),
            "error: invalid type: map, expected unit variant at line 1 column 8");
  // The empty map and null are both accepted and both written back as the plain name. A map with a
  // member in it or an array is still refused.
  EXPECT_EQ(outcome<Kind>(R"({"deny":{}})"), R"("deny")");
  EXPECT_EQ(outcome<Kind>(R"({"deny":null})"), R"("deny")");
  EXPECT_EQ(outcome<Kind>(R"({"deny":{"a":1}})"),
            "error: invalid type: map, expected unit variant at line 1 column 12");
  EXPECT_EQ(outcome<Kind>(R"({"deny":[]})"),
            "error: invalid type: sequence, expected unit variant at line 1 column 8");
}

TEST(LayerAdditions, ValuesThatAreNotFiniteAreNullInMemory) {
  ValueBuilder b;
  b.begin_array();
  b.float_number(std::nan(""));
  b.float_number(INFINITY);
  b.float_number(1.5);
  b.end_array();
  EXPECT_EQ(b.take(), nlohmann::json::parse("[null,null,1.5]"));
}

}  // namespace
}  // namespace nolm::json::testing
