// Reading straight from text against reading through a held value: any JSON
// value read into nlohmann::json, and unions whose tag stands after other
// keys, give the same values and the same failures, positions included.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "fixtures.h"

namespace nolm::json::testing {
namespace {

// The value with each number's kind spelled out, since nlohmann compares
// 1 and 1u and 1.0 as equal.
std::string typed(const nlohmann::json& j) {
  using T = nlohmann::json::value_t;
  switch (j.type()) {
    case T::number_unsigned:
      return "u" + j.dump();
    case T::number_integer:
      return "i" + j.dump();
    case T::number_float:
      // signbit looks at the sign bit itself, so -0.0 is marked where a comparison with zero would
      // miss it. The dump keeps its own minus as well: -1.5 gives f--1.5.
      return (std::signbit(j.get<double>()) ? "f-" : "f") + j.dump();
    case T::array: {
      std::string out = "[";
      // Recursion shows a number's kind at any depth. The comma after the last item stays, as the
      // text is only compared: unsigned 1 and 2 give [u1,u2,].
      for (const auto& item : j) out += typed(item) + ",";
      return out + "]";
    }
    case T::object: {
      std::string out = "{";
      // nlohmann::json iterates its keys sorted, so the order in which an object was filled does
      // not show.
      for (auto it = j.begin(); it != j.end(); ++it) out += it.key() + ":" + typed(*it) + ",";
      return out + "}";
    }
    default:
      return j.dump();
  }
}

template <class T>
std::string text_or_error(const Result<T>& r) {
  if (!r) return "error: " + r.error().to_string();
  // Plain writing would show a signed 1 and an unsigned 1 alike, so in-memory values go through
  // typed; other types are compared by their written text.
  if constexpr (std::is_same_v<T, nlohmann::json>) {
    return typed(*r);
  } else {
    return to_string(*r);
  }
}

TEST(TextAndHeld, AnyValueReadsIntoMemoryAsThroughAHeldValue) {
  // No outcome is pinned for 130 nested arrays, only that both routes end the same way.
  const std::string deep = std::string(130, '[') + std::string(130, ']');
  // Good and malformed inputs stand together without expected texts, since each route is the
  // other's reference. With a repeated key the later value must win on both: the held value keeps
  // both entries, and to_json drops the earlier one.
  const std::vector<std::string> inputs = {
      R"({"b":{"y":[1,-2,3.5,-0,true,null],"x":"s"},"a":[]})",
      R"({"k":1,"k":{"z":2},"j":[{"k":3,"k":4}]})",
      R"(["\u00e9\ud83d\ude00\n\"\\\/", "plain", ""])",
      R"([18446744073709551615, -9223372036854775808, 1e3, 1.5E-3, 0, -1])",
      R"(  {"a" : [ 1 , 2 ] }  )",
      deep,
      R"({"a":1,})",
      R"({"a" 1})",
      R"([1 2])",
      R"({"a":tru})",
      R"({"a":1e400})",
      R"(["\ud800"])",
      R"({"a":"b)",
      R"({1:2})",
      "[\"\x01\"]",
      R"([1,{"a":[2,)",
      "",
  };
  for (const auto& input : inputs) {
    SCOPED_TRACE(input);
    auto held = from_str<Value>(input);
    // A failed read passes its error on unchanged, so the position is compared too. Naming the
    // Result type gives both arms of the conditional a common type.
    Result<nlohmann::json> through_held =
        held ? Result<nlohmann::json>(held->to_json()) : std::unexpected(held.error());
    EXPECT_EQ(text_or_error(from_str<nlohmann::json>(input)), text_or_error(through_held));
  }
}

// Fields standing before the tag can't be matched to a variant until it is read. The "newer" row
// also shows a repeated "b" keeping its last value, and the "ping" row drops the extra "a".
TEST(TextAndHeld, UnionsWithTheTagAfterOtherKeys) {
  struct Case {
    std::string input;
    std::string expected;
  };
  // Read from text; a success must also equal the held value's reading.
  const std::vector<Case> events = {
      {R"({"text":"x","queued":true,"type":"said"})",
       R"({"type":"said","text":"x","queued":true})"},
      {R"({"queued":true,"type":"said","text":"x"})",
       R"({"type":"said","text":"x","queued":true})"},
      {R"({"b":{"q":[1,{"r":null}]},"type":"newer","a":-1,"b":2.5})",
       R"({"type":"newer","a":-1,"b":2.5})"},
      {R"({"z":1,"type":"other"})", R"({"type":"other","z":1})"},
      {R"({"a":1,"type":"ping"})", R"({"type":"ping"})"},
      {R"({"model":"m","type":"started"})", R"({"type":"started","model":"m"})"},
      {R"({"text":1,"type":"said"})",
       "error: invalid type: integer `1`, expected a string at line 1 column 24"},
      {R"({"text":"x","queued":"no","type":"said","more":[1,2]})",
       "error: invalid type: string \"no\", expected a boolean at line 1 column 53"},
      {R"({"text":"x","text":"y","type":"said"})",
       "error: duplicate field `text` at line 1 column 37"},
      {R"({"queued":true,"type":"said"})", "error: missing field `text` at line 1 column 29"},
      {R"({"text":"x","type":"said","type":"said"})",
       "error: duplicate field `type` at line 1 column 32"},
      {R"({"text":"x","type":"said",})", "error: trailing comma at line 1 column 27"},
      {R"({"text":"x","type":"said","q":[1,}]})", "error: expected value at line 1 column 34"},
      {R"({"text":"x","q":tru,"type":"said"})", "error: expected ident at line 1 column 20"},
      {R"({"text":"x","type":7})",
       "error: invalid type: integer `7`, expected variant identifier at line 1 column 20"},
      {R"({"text":"x","type":"said")", "error: EOF while parsing an object at line 1 column 25"},
      {R"({"text":"x",)", "error: EOF while parsing a value at line 1 column 12"},
      {"{\"text\":\"x\",\n\"type\":\"said\",\n\"queued\":3}",
       "error: invalid type: integer `3`, expected a boolean at line 3 column 11"},
  };
  // Wrong types, missing fields and repeated ordinary fields are expected at the object's closing
  // brace: the integer in the "text":1 row stands at column 9 but is reported at column 24. Syntax
  // errors, a repeated tag and a tag of the wrong type are reported where they stand.
  for (const auto& c : events) {
    SCOPED_TRACE(c.input);
    auto read = from_str<Event>(c.input);
    EXPECT_EQ(text_or_error(read), c.expected);
    // Only successes are read again from the held value: its failures carry no line or column, so
    // they could not equal the expected text.
    if (read) {
      EXPECT_EQ(text_or_error(from_value<Event>(*from_str<Value>(c.input))), c.expected);
    }
  }
  // A tag may also be a variant's index, and 0 is written back as "say". An index out of range is
  // reported at the number, column 19, but an unknown name at the closing brace, column 24.
  const std::vector<Case> commands = {
      {R"({"text":"x","cmd":0})", R"({"cmd":"say","text":"x","queued":false})"},
      {R"({"text":"x","cmd":"Say"})",
       "error: unknown variant `Say`, expected `say` or `ping` at line 1 column 24"},
      {R"({"text":"x","cmd":5,"queued":true})",
       "error: invalid value: integer `5`, expected variant index 0 <= i < 2 at line 1 column 19"},
  };
  for (const auto& c : commands) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(text_or_error(from_str<Command>(c.input)), c.expected);
  }
}

}  // namespace
}  // namespace nolm::json::testing
