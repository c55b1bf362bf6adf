// Failure texts that must read as serde_json's, byte for byte, position
// included: array forms too long, floating-point values, strings shown as
// debug strings, a hex escape cut off by the end, an exponent that overflows.

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include "fixtures.h"
#include "json/error.h"

namespace nolm::json::testing {
namespace {

template <class T>
std::string outcome(std::string_view input) {
  auto r = from_str<T>(input);
  if (!r) return "error: " + r.error().to_string();
  return to_string(*r);
}

struct Case {
  std::string input;
  std::string expected;
};

template <class T>
void run_table(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(outcome<T>(c.input), c.expected) << "input: " << c.input;
}

TEST(SerdeTexts, ARecordsArrayFormTooLongIsRefusedByWhatFollowsItsLastField) {
  run_table<Pair>({
      {R"(["x",1,true,4])", "error: trailing characters at line 1 column 13"},
      {R"(["x",1,true,"a","b"])", "error: trailing characters at line 1 column 13"},
      {R"(["x",1,true,])", "error: trailing comma at line 1 column 13"},
      {R"(["x",1,true 4])", "error: trailing characters at line 1 column 13"},
      {"[\"x\",\n1,\ntrue,\n  {]", "error: trailing characters at line 4 column 3"},
      {R"(["x",1,true)", "error: EOF while parsing a list at line 1 column 11"},
  });
  // Nested in a record read from text, the same.
  run_table<Entry>({
      {R"({"id":"x","pinned":true,"need":["t","n","m"]})",
       "error: trailing characters at line 1 column 41"},
  });
  // A union is read whole before its variant, so there the length is named.
  run_table<Event>({
      {R"(["ping",1])",
       "error: invalid length 1, expected 0 elements in sequence at line 1 column 10"},
      {R"(["said","x",true,1])",
       "error: invalid length 3, expected 2 elements in sequence at line 1 column 19"},
  });
}

TEST(SerdeTexts, FloatsAreShownPositionalWithTheShortestDigitsAndADecimalPoint) {
  run_table<uint64_t>({
      {"1e16",
       "error: invalid type: floating point `10000000000000000.0`, expected u64 at line 1 "
       "column 4"},
      {"1e-7", "error: invalid type: floating point `0.0000001`, expected u64 at line 1 column 4"},
      {"1e20",
       "error: invalid type: floating point `100000000000000000000.0`, expected u64 at line 1 "
       "column 4"},
      {"1.5e-7",
       "error: invalid type: floating point `0.00000015`, expected u64 at line 1 column 6"},
      {"18446744073709551616",
       "error: invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 "
       "column 20"},
      {"0.1", "error: invalid type: floating point `0.1`, expected u64 at line 1 column 3"},
      {"0.30000000000000004",
       "error: invalid type: floating point `0.30000000000000004`, expected u64 at line 1 column "
       "19"},
      {"2e0", "error: invalid type: floating point `2.0`, expected u64 at line 1 column 3"},
      {"123.456", "error: invalid type: floating point `123.456`, expected u64 at line 1 column 7"},
      {"-0.0", "error: invalid type: floating point `-0.0`, expected u64 at line 1 column 4"},
      {"0e5", "error: invalid type: floating point `0.0`, expected u64 at line 1 column 3"},
      {"1e-5", "error: invalid type: floating point `0.00001`, expected u64 at line 1 column 4"},
      {"1.7976931348623157e308", "error: invalid type: floating point `17976931348623157" +
                                     std::string(292, '0') +
                                     ".0`, expected u64 at line 1 column 22"},
      {"5e-324", "error: invalid type: floating point `0." + std::string(323, '0') +
                     "5`, expected u64 at line 1 column 6"},
  });
  run_table<int64_t>({
      {"-9223372036854775809",
       "error: invalid type: floating point `-9223372036854776000.0`, expected i64 at line 1 "
       "column 20"},
  });
  // The writer keeps its own short form.
  EXPECT_EQ(outcome<double>("1e16"), "1e16");
  EXPECT_EQ(outcome<double>("1e-7"), "1e-7");
}

TEST(SerdeTexts, StringsAreShownAsDebugStrings) {
  auto found = [](const char* shown) {
    return std::string("error: invalid type: string ") + shown + ", expected u64";
  };
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"("\u00ad")", found(R"("\u{ad}")")},       // soft hyphen, a format character
      {R"("\u200b")", found(R"("\u{200b}")")},     // zero-width space
      {R"("\u200d")", found(R"("\u{200d}")")},     // zero-width joiner
      {R"("\ufeff")", found(R"("\u{feff}")")},     // byte-order mark
      {R"("\uffff")", found(R"("\u{ffff}")")},     // a noncharacter, unassigned
      {R"("\u0378")", found(R"("\u{378}")")},      // unassigned
      {R"("e\u0301")", found("\"e\xcc\x81\"")},    // a combining mark is printable
      {R"("\u20dd")", found("\"\xe2\x83\x9d\"")},  // an enclosing mark too
      {R"("\ud83d\udc4d\ud83c\udffd")",
       found("\"\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd\"")},  // a skin tone
      {R"("\u2028")", found(R"("\u{2028}")")},          // line separator
      {R"("\u2029")", found(R"("\u{2029}")")},          // paragraph separator
      {R"("\ue000")", found(R"("\u{e000}")")},          // private use
      {R"("\udb80\udc00")", found(R"("\u{f0000}")")},   // private use, plane 15
      {R"("\udb40\udc01")", found(R"("\u{e0001}")")},   // language tag
      {R"("\u00a0")", found(R"("\u{a0}")")},            // no-break space
      {R"("\u3000")", found(R"("\u{3000}")")},          // ideographic space
      {R"("\u0085")", found(R"("\u{85}")")},            // next line, a control
      {R"("\u007f")", found(R"("\u{7f}")")},
      {R"("\u001b[0m")", found(R"("\u{1b}[0m")")},
      {R"("\u0000")", found(R"("\0")")},
      {R"("a\"b\\c\nd\re\tf/")", found(R"("a\"b\\c\nd\re\tf/")")},
      {R"("a b ' ~")", found(R"("a b ' ~")")},
      {"\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"",
       found("\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"")},
      {R"("\u0903")", found("\"\xe0\xa4\x83\"")},  // a spacing mark is printable
      {R"("\ufffd")", found("\"\xef\xbf\xbd\"")},
  };
  for (const auto& [input, expected] : cases) {
    auto r = from_str<uint64_t>(input);
    ASSERT_FALSE(r) << input;
    EXPECT_EQ("error: " + r.error().message, expected) << "input: " << input;
  }
  EXPECT_EQ(outcome<uint64_t>(R"("\u00ad")"),
            "error: invalid type: string \"\\u{ad}\", expected u64 at line 1 column 8");
  // A value held in memory may hold any bytes: each ill-formed one shows as U+FFFD.
  auto held = from_json<uint64_t>(nlohmann::json("a\xff"));
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().to_string(), "invalid type: string \"a\xef\xbf\xbd\", expected u64");
}

// The escaped set is a table made at build time: every character above
// U+007F must be judged as ICU judges it.
TEST(SerdeTexts, DebugStringsEscapeWhatIcuSaysIsNotPrintable) {
  auto icu_escaped = [](UChar32 c) {
    switch (u_charType(c)) {
      case U_SPACE_SEPARATOR:
      case U_LINE_SEPARATOR:
      case U_PARAGRAPH_SEPARATOR:
      case U_CONTROL_CHAR:
      case U_FORMAT_CHAR:
      case U_PRIVATE_USE_CHAR:
      case U_UNASSIGNED:
        return true;
      default:
        return false;
    }
  };
  for (char32_t c = 0x80; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;  // not text in UTF-8
    std::string text;
    if (c < 0x800) {
      text = {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
    } else if (c < 0x10000) {
      text = {static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
              static_cast<char>(0x80 | (c & 0x3F))};
    } else {
      text = {static_cast<char>(0xF0 | (c >> 18)), static_cast<char>(0x80 | ((c >> 12) & 0x3F)),
              static_cast<char>(0x80 | ((c >> 6) & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
    }
    std::string shown;
    append_debug_quoted(shown, text);
    const bool escaped = shown.starts_with("\"\\u{");
    if (escaped != icu_escaped(static_cast<UChar32>(c))) {
      FAIL() << std::hex << "U+" << static_cast<unsigned>(c) << " shown as " << shown;
    }
  }
}

TEST(SerdeTexts, UnknownVariantsShowTheNameAsItCame) {
  // serde formats the name with Display, not Debug: it is not escaped.
  EXPECT_EQ(outcome<Status>(R"("a\u00adb")"),
            "error: unknown variant `a\xc2\xad"
            "b`, expected one of `idle`, `in_progress`, `completed` at line 1 column 10");
  EXPECT_EQ(outcome<Status>(R"("a\nb")"),
            "error: unknown variant `a\nb`, expected one of `idle`, `in_progress`, `completed` at "
            "line 1 column 6");
}

TEST(SerdeTexts, HexEscapeCutOffByTheEnd) {
  run_table<std::string>({
      {R"("\u)", "error: EOF while parsing a string at line 1 column 3"},
      {R"("\u12)", "error: EOF while parsing a string at line 1 column 5"},
      {R"("\u1")", "error: EOF while parsing a string at line 1 column 5"},
      {R"("\u12")", "error: EOF while parsing a string at line 1 column 6"},
      {"\n\"\\u1x", "error: EOF while parsing a string at line 2 column 5"},
      {R"("\ud83d\u12)", "error: EOF while parsing a string at line 1 column 11"},
      {R"("\ud83d)", "error: EOF while parsing a string at line 1 column 7"},
      {R"("\ud83d\)", "error: EOF while parsing a string at line 1 column 8"},
      // Four bytes or more left: each is looked at.
      {R"("\u12"})", "error: invalid escape at line 1 column 6"},
      {R"("\u123x")", "error: invalid escape at line 1 column 7"},
  });
  run_table<Pair>({{R"({"a":"\u1"})", "error: EOF while parsing a string at line 1 column 11"}});
}

TEST(SerdeTexts, AnExponentPast32BitsFailsAtTheDigitThatOverflows) {
  run_table<double>({
      {"1e99999999999", "error: number out of range at line 1 column 12"},
      {"1e214748364700", "error: number out of range at line 1 column 13"},
      {"1e2147483648", "error: number out of range at line 1 column 12"},
      {"1e2147483647", "error: number out of range at line 1 column 12"},
      {"1.5E+99999999999", "error: number out of range at line 1 column 15"},
      {"-12e0000000000099999999999", "error: number out of range at line 1 column 25"},
      {"1e400", "error: number out of range at line 1 column 5"},
      // The value is zero either way: the digits are read to the end.
      {"1e-99999999999", "0.0"},
      {"-1e-99999999999", "-0.0"},
      {"0e99999999999", "0.0"},
      {"-0.000e99999999999", "-0.0"},
  });
  EXPECT_EQ(outcome<std::vector<double>>("[0e99999999999,1]"), "[0.0,1.0]");
}

// A null found where something else was expected carries that kind and what
// was expected beside its text, read from text (with a position) or from a
// value; any other invalid type carries neither.
TEST(SerdeTexts, ANullFoundIsToldByItsKind) {
  struct Case {
    std::string input;
    Error::Kind kind;
    std::string expected;
    std::string text;
  };
  const std::vector<Case> cases = {
      {R"({"text":null,"at":"x"})", Error::Kind::null_found, "a string",
       "invalid type: unit value, expected a string at line 1 column 12"},
      {"null", Error::Kind::null_found, "struct Need",
       "invalid type: unit value, expected struct Need at line 1 column 4"},
      {R"({"text":1,"at":"x"})", Error::Kind::other, "",
       "invalid type: integer `1`, expected a string at line 1 column 9"},
      {R"({"text":"a"})", Error::Kind::other, "", "missing field `at` at line 1 column 12"},
  };
  for (const Case& c : cases) {
    auto read = from_str<Need>(c.input);
    ASSERT_FALSE(read) << c.input;
    EXPECT_EQ(read.error().to_string(), c.text) << c.input;
    EXPECT_EQ(read.error().kind, c.kind) << c.input;
    EXPECT_EQ(read.error().expected, c.expected) << c.input;
  }
  auto held =
      from_value<Need>(Value::object({{"text", Value::null()}, {"at", Value::string("x")}}));
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().to_string(), "invalid type: unit value, expected a string");
  EXPECT_EQ(held.error().kind, Error::Kind::null_found);
  EXPECT_EQ(held.error().expected, "a string");
}

}  // namespace
}  // namespace nolm::json::testing
