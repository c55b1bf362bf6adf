// The strict reader: good input, every syntax and record failure with its
// position, nesting, number limits, escapes and invalid UTF-8.

#include <gtest/gtest.h>

#include "fixtures.h"

namespace nolm::json::testing {
namespace {

// Reads `input` as T and gives the canonical text, or the failure's text.
template <class T>
std::string outcome(std::string_view input) {
  // Success and failure come back as one string, so a table can hold both kinds of row. The
  // "error: " prefix keeps them apart. On success the value goes back through to_string, so a row
  // checks the writer as well as the reader: fields the input left out show up with their
  // defaults, as `"c":false` does for a Pair.
  auto r = from_str<T>(input);
  if (!r) return "error: " + r.error().to_string();
  return to_string(*r);
}

// One row of a table: `name` labels a failure, `input` is the text to read, and `expected` must
// match all of what `outcome` returns, canonical text or error with its position.
struct Case {
  const char* name;
  // A std::string rather than a C string, so a row can be built from pieces and hold raw control
  // or non-UTF-8 bytes.
  std::string input;
  std::string expected;
};

// Takes the reader as a plain function pointer, so the same loop serves each record type through
// `&outcome<T>`. EXPECT_EQ rather than ASSERT_EQ lets the remaining rows run after one fails.
void run_cases(const std::vector<Case>& cases, std::string (*read)(std::string_view)) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read(c.input), c.expected) << "input: " << c.input;
  }
}

TEST(Reader, RecordsTextAndPositions) {
  // Some rows pin the order of checks: `{}` lacks both `a` and `b`, and the first in field order
  // is named. An integer past the u64 maximum turns into a floating point number, so
  // 18446744073709551616 fails as a wrong type and not as a value out of range.
  const std::vector<Case> cases = {
      {"object", R"({"a":"x","b":1})", R"({"a":"x","b":1,"c":false})"},
      {"keys in any order, white space", " {\"b\" : 2 ,\n\"a\":\"y\"} \n",
       R"({"a":"y","b":2,"c":false})"},
      {"unknown key skipped", R"({"a":"x","zz":[1,{"q":null}],"b":1})",
       R"({"a":"x","b":1,"c":false})"},
      {"array form", R"(["x",1])", R"({"a":"x","b":1,"c":false})"},
      {"array form, all", R"(["x",1,true])", R"({"a":"x","b":1,"c":true})"},
      {"array too short", R"(["x"])",
       "error: invalid length 1, expected struct Pair with 3 elements at line 1 column 5"},
      {"array too long", R"(["x",1,true,4])", "error: trailing characters at line 1 column 13"},
      {"missing field", R"({"a":"x"})", "error: missing field `b` at line 1 column 9"},
      {"missing first in order", R"({})", "error: missing field `a` at line 1 column 2"},
      {"duplicate field", R"({"a":"x","a":"y","b":1})",
       "error: duplicate field `a` at line 1 column 12"},
      {"wrong type", R"({"a":1,"b":1})",
       "error: invalid type: integer `1`, expected a string at line 1 column 6"},
      {"null for a string", R"({"a":null,"b":1})",
       "error: invalid type: unit value, expected a string at line 1 column 9"},
      {"string for a bool", R"({"a":"x","b":1,"c":"yes"})",
       "error: invalid type: string \"yes\", expected a boolean at line 1 column 24"},
      {"negative for u64", R"({"a":"x","b":-1})",
       "error: invalid value: integer `-1`, expected u64 at line 1 column 15"},
      {"fraction for u64", R"({"a":"x","b":1.5})",
       "error: invalid type: floating point `1.5`, expected u64 at line 1 column 16"},
      {"u64 max", R"({"a":"x","b":18446744073709551615})",
       R"({"a":"x","b":18446744073709551615,"c":false})"},
      {"past u64 max", R"({"a":"x","b":18446744073709551616})",
       "error: invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 "
       "column 33"},
      {"exponent for u64", R"({"a":"x","b":1e2})",
       "error: invalid type: floating point `100.0`, expected u64 at line 1 column 16"},
      {"trailing comma", R"({"a":"x","b":1,})", "error: trailing comma at line 1 column 16"},
      {"missing comma", R"({"a":"x" "b":1})", "error: expected `,` or `}` at line 1 column 10"},
      {"missing colon", R"({"a" "x"})", "error: expected `:` at line 1 column 6"},
      {"key not a string", R"({1:2})", "error: key must be a string at line 1 column 2"},
      {"comma first", R"({,"a":"x"})", "error: key must be a string at line 1 column 2"},
      {"eof in object", R"({"a":"x","b":1)",
       "error: EOF while parsing an object at line 1 column 14"},
      {"eof after colon", R"({"a":)", "error: EOF while parsing a value at line 1 column 5"},
      {"empty", "", "error: EOF while parsing a value at line 1 column 0"},
      {"blank", "  \n ", "error: EOF while parsing a value at line 2 column 1"},
      {"trailing characters", R"({"a":"x","b":1} x)",
       "error: trailing characters at line 1 column 17"},
      {"null record", "null",
       "error: invalid type: unit value, expected struct Pair at line 1 column 4"},
      {"string record", R"("s")",
       "error: invalid type: string \"s\", expected struct Pair at line 1 column 3"},
      {"bool record", "true",
       "error: invalid type: boolean `true`, expected struct Pair at line 1 column 4"},
      {"number record", "-12",
       "error: invalid type: integer `-12`, expected struct Pair at line 1 column 3"},
      {"float record", "2.50",
       "error: invalid type: floating point `2.5`, expected struct Pair at line 1 column 4"},
      {"cut ident", "nul", "error: EOF while parsing a value at line 1 column 3"},
      {"bad ident", "nulx", "error: expected ident at line 1 column 4"},
      {"bad ident true", "trux", "error: expected ident at line 1 column 4"},
      {"no value", "}", "error: expected value at line 1 column 1"},
      {"lone minus", "-", "error: EOF while parsing a value at line 1 column 1"},
      {"minus letter", "-x", "error: invalid number at line 1 column 2"},
      {"leading zero", "01", "error: invalid number at line 1 column 2"},
      {"point without digits", "1.}", "error: invalid number at line 1 column 3"},
      {"exponent without digits", "1e", "error: EOF while parsing a value at line 1 column 2"},
      {"second line position", "{\n  \"a\": 1\n}",
       "error: invalid type: integer `1`, expected a string at line 2 column 8"},
  };
  // The template argument fixes the type for the whole table; Pair takes both the object form and
  // the array form, with `c` optional in each.
  run_cases(cases, &outcome<Pair>);
}

TEST(Reader, StringsAndEscapes) {
  const std::vector<Case> cases = {
      {"escapes", R"({"a":"q\"b\\s\/\b\f\n\r\t","b":0})",
       R"({"a":"q\"b\\s/\b\f\n\r\t","b":0,"c":false})"},
      {"unicode escape", R"({"a":"a\u00e9\u20AC","b":0})",
       "{\"a\":\"a\xc3\xa9\xe2\x82\xac\",\"b\":0,\"c\":false}"},
      {"surrogate pair", R"({"a":"\ud83d\ude00","b":0})",
       "{\"a\":\"\xf0\x9f\x98\x80\",\"b\":0,\"c\":false}"},
      {"control escaped on writing", R"({"a":"\u0001\u001f","b":0})",
       R"({"a":"\u0001\u001f","b":0,"c":false})"},
      {"raw UTF-8 kept", "{\"a\":\"\xc3\xab\",\"b\":0}",
       "{\"a\":\"\xc3\xab\",\"b\":0,\"c\":false}"},
      {"invalid escape", R"({"a":"\x"})", "error: invalid escape at line 1 column 8"},
      {"short hex", R"({"a":"\u12"})", "error: invalid escape at line 1 column 11"},
      {"lone leading surrogate", R"({"a":"\ud800"})",
       "error: unexpected end of hex escape at line 1 column 13"},
      {"lone trailing surrogate", R"({"a":"\udc00"})",
       "error: lone leading surrogate in hex escape at line 1 column 12"},
      {"surrogate then non-trailing", R"({"a":"\ud800\u0041"})",
       "error: lone leading surrogate in hex escape at line 1 column 18"},
      {"control character", std::string("{\"a\":\"a\x01\"}"),
       "error: control character (\\u0000-\\u001F) found while parsing a string at line 1 column "
       "8"},
      {"invalid UTF-8 byte", std::string("{\"a\":\"\xff\"}"),
       "error: invalid unicode code point at line 1 column 7"},
      {"overlong UTF-8", std::string("{\"a\":\"\xc0\xaf\"}"),
       "error: invalid unicode code point at line 1 column 7"},
      {"UTF-8 surrogate", std::string("{\"a\":\"\xed\xa0\x80\"}"),
       "error: invalid unicode code point at line 1 column 7"},
      {"eof in string", R"({"a":"abc)", "error: EOF while parsing a string at line 1 column 9"},
      {"invalid UTF-8 in a skipped value", std::string("{\"a\":\"x\",\"b\":0,\"z\":\"\xfe\"}"),
       "error: invalid unicode code point at line 1 column 21"},
  };
  run_cases(cases, &outcome<Pair>);
}

// Strings are scanned many bytes at a time: a byte that needs care must be
// found wherever it falls, before or after an escape that already made the
// reader copy the string.
TEST(Reader, AByteThatNeedsCareIsFoundAtEveryPositionOfALongString) {
  // One sequence that a fast scan must stop at or pass correctly, in its three forms. An empty
  // `failure` marks it as readable and selects the branch of checks below.
  struct Special {
    std::string raw;      // as the text holds it
    std::string written;  // as the writer puts it
    std::string failure;  // the reader's, before " at line 1 column N"; empty when it reads
  };
  // Includes 0x7f, which looks like a control character but is accepted and written unchanged, so
  // the control check must end at 0x1f. The two kinds of refused byte have a `written` form for
  // when they sit in a value in memory: an escape for 0x01, and U+FFFD (ef bf bd) for 0xff.
  const Special specials[] = {
      {"\\\"", "\\\"", ""},
      {"\\\\", "\\\\", ""},
      {"\\n", "\\n", ""},
      {"\xc3\xa9", "\xc3\xa9", ""},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80", ""},
      {"\x01", "\\u0001", "control character (\\u0000-\\u001F) found while parsing a string"},
      {"\x7f", "\x7f", ""},
      {"\xff", "\xef\xbf\xbd", "invalid unicode code point"},
  };
  // With an empty lead the special sequence is the first thing that needs care; with `\t` in front
  // the reader is already copying when it arrives. The two cases take different paths and must
  // agree.
  for (const std::string lead : {"", "\\t"}) {
    for (const Special& sp : specials) {
      // Forty offsets go past one 32-byte step, so the sequence lands in every position of a block
      // of that size and beyond its edge. The 37 bytes after it keep the closing quote out of its
      // way.
      for (size_t at = 0; at < 40; ++at) {
        const std::string before = lead + std::string(at, 'a');
        const std::string text = "\"" + before + sp.raw + std::string(37, 'z') + "\"";
        SCOPED_TRACE(text);
        auto read = from_str<std::string>(text);
        if (sp.failure.empty()) {
          ASSERT_TRUE(read) << read.error().to_string();
          // The lead is two bytes in the text but decodes to one tab, so the expected value is
          // built separately from `before`.
          const std::string kept = (lead.empty() ? "" : "\t") + std::string(at, 'a');
          // Only the three escapes decode to something other than their own bytes; UTF-8 sequences
          // and 0x7f stand for themselves.
          const std::string value = sp.raw == "\\\""   ? "\""
                                    : sp.raw == "\\\\" ? "\\"
                                    : sp.raw == "\\n"  ? "\n"
                                                       : sp.raw;
          EXPECT_EQ(*read, kept + value + std::string(37, 'z'));
          // Writing the value must give the exact input back, which works because the specials and
          // the lead are already in the form the writer uses.
          EXPECT_EQ(to_string(*read), text);
        } else {
          ASSERT_FALSE(read);
          // `before` leaves out the opening quote, hence the 2: one for the quote and one because
          // columns start at 1. With an empty lead and `at` 0, the byte right after the quote is
          // column 2.
          EXPECT_EQ(read.error().to_string(),
                    sp.failure + " at line 1 column " + std::to_string(before.size() + 2));
          // The writer never leaves such a byte for a reader to trip on.
          const std::string bytes = std::string(at, 'a') + sp.raw + "z";
          // Goes straight to the writer with a value the reader would have refused, since such a
          // byte can still reach a string built in memory.
          EXPECT_EQ(to_string(bytes), "\"" + std::string(at, 'a') + sp.written + "z\"");
        }
      }
    }
  }
}

// Each byte value is judged the same in every lane of the blocks that
// strings are scanned by, before an escape and after one, near the end of
// the text and far from it: printable bytes read and write as they are,
// controls and lone high bytes fail where they stand.
TEST(Reader, EveryByteValueIsJudgedAlikeWhereverItStands) {
  // The counter is an int because a char cannot count to 256: it would wrap around and the loop
  // would not end.
  for (int b = 0; b < 256; ++b) {
    // A quote would end the string and a backslash would start an escape, so neither is judged as
    // a byte on its own. The 254 others are.
    if (b == '"' || b == '\\') continue;
    const char byte = static_cast<char>(b);
    for (const std::string lead : {"", "\\t"}) {
      // One byte after leaves the special byte close to the end of the text, where a full block
      // can no longer be loaded; a hundred leaves room for whole blocks.
      for (const size_t after : {1, 100}) {
        // Eighty offsets pass a 64-byte block and run into the next one, so both the lanes and the
        // edge between blocks are covered.
        for (size_t at = 0; at < 80; ++at) {
          const std::string before = "\"" + lead + std::string(at, 'a');
          // The byte is followed by 'z', which cannot continue a UTF-8 sequence. That makes every
          // value from 0x80 up invalid here, including lead bytes such as 0xc3 that would be fine
          // before a continuation byte.
          const std::string text = before + byte + std::string(after, 'z') + "\"";
          auto read = from_str<std::string>(text);
          // The accepted range runs through 0x7f.
          if (b >= 0x20 && b < 0x80) {
            // The text is streamed into the message instead of traced by scope, so it is put
            // together on a failure alone. That matters with 254 * 2 * 2 * 80 = 81,280 rounds.
            ASSERT_TRUE(read) << text << ": " << read.error().to_string();
            ASSERT_EQ(*read, (lead.empty() ? "" : "\t") + std::string(at, 'a') + byte +
                                 std::string(after, 'z'))
                << text;
            ASSERT_EQ(to_string(*read), text);
            continue;
          }
          const std::string failure =
              b < 0x20 ? "control character (\\u0000-\\u001F) found while parsing a string"
                       : "invalid unicode code point";
          // A line feed is counted as the start of a line before its column.
          const std::string where = b == '\n'
                                        ? " at line 2 column 0"
                                        : " at line 1 column " + std::to_string(before.size() + 1);
          // `before` holds the opening quote in this test, so the column is its size plus 1, where
          // the test above adds 2.
          ASSERT_FALSE(read) << text;
          ASSERT_EQ(read.error().to_string(), failure + where) << text;
        }
      }
    }
  }
}

// An escaped string is decoded a window at a time, the last bytes of the
// text from a copy padded past its end: every ending, at every distance from
// an escape and in texts shorter and longer than that copy, reads as before
// or fails at the same place.
TEST(Reader, EscapedStringsEndingAtEveryLength) {
  // A way for the text to stop, put after a run of plain bytes. Accepted endings bring their own
  // closing quote; the others leave the string open, and the text stops with them.
  struct Ending {
    std::string text;
    std::string value;    // what is read after the plain bytes
    std::string failure;  // before " at line 1 column <text length>"; empty when it reads
  };
  // Each failing ending is cut so that the error falls on its last byte, which is what lets one
  // formula, the length of the text, give the column for all of them. A UTF-8 lead byte with
  // nothing after it counts as an invalid code point, not as an unexpected end.
  const Ending endings[] = {
      {"\"", "", ""},
      {"\\u00e9\"", "\xc3\xa9", ""},
      {"\xc3\xa9\"", "\xc3\xa9", ""},
      {"\\ud83d\\ude00\"", "\xf0\x9f\x98\x80", ""},
      {"\\/\\b\\f\\r\"", "/\b\f\r", ""},
      {"", "", "EOF while parsing a string"},
      {"\\", "", "EOF while parsing a string"},
      {"\\u12", "", "EOF while parsing a string"},
      {"\\x", "", "invalid escape"},
      {"\\ud83dx", "", "unexpected end of hex escape"},
      {"\\ude00", "", "lone leading surrogate in hex escape"},
      {"\xc3", "", "invalid unicode code point"},
      {"\x01", "", "control character (\\u0000-\\u001F) found while parsing a string"},
  };
  // Every lead holds an escape, so decoding into a copy has begun before the plain bytes. The last
  // one also puts a two-byte UTF-8 sequence right behind the escape.
  for (const std::string lead : {"\\t", "a\\\"", "\\\\\xc3\xa9"}) {
    // Decoded by hand to keep the expected value independent of the reader. A new lead needs its
    // own case here, or it falls through to the last one.
    const std::string lead_value = lead == "\\t" ? "\t" : lead == "a\\\"" ? "a\"" : "\\\xc3\xa9";
    // Up to 199 plain bytes take the ending through several 64-byte windows, from texts shorter
    // than one to texts longer than three.
    for (size_t plain = 0; plain < 200; ++plain) {
      for (const Ending& end : endings) {
        const std::string text = "\"" + lead + std::string(plain, 'b') + end.text;
        SCOPED_TRACE(text);
        auto read = from_str<std::string>(text);
        if (end.failure.empty()) {
          ASSERT_TRUE(read) << read.error().to_string();
          EXPECT_EQ(*read, lead_value + std::string(plain, 'b') + end.value);
        } else {
          ASSERT_FALSE(read);
          // For example, the lead `\t`, no plain bytes and the ending `\x` make a five-byte text
          // with its quote, and the failure is at column 5.
          EXPECT_EQ(read.error().to_string(),
                    end.failure + " at line 1 column " + std::to_string(text.size()));
        }
      }
    }
  }
}

// Long strings are judged sixty-four bytes at a time, every stop in that
// window taken from one mask: two stops close together, anywhere in the
// window or across its edge, read as they do one at a time, or fail at the
// first byte that is wrong.
TEST(Reader, StopsCloseTogetherAnywhereInALongString) {
  // A sequence the scanner has to stop at. Unlike the endings above, its failure is placed at its
  // first byte, so the position follows from where the stop begins and not from where it ends.
  struct Stop {
    std::string raw;
    std::string value;    // as read
    std::string failure;  // the reader's, at the stop's first byte; empty when it reads
  };
  const Stop stops[] = {
      {"\\\"", "\"", ""},
      {"\\\\", "\\", ""},
      {"\\n", "\n", ""},
      {"\\/", "/", ""},
      {"\\u00e9", "\xc3\xa9", ""},
      {"\xc3\xa9", "\xc3\xa9", ""},
      {"\xe2\x82\xac", "\xe2\x82\xac", ""},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80", ""},
      {"\xff", "", "invalid unicode code point"},
      {"\xe2\x82", "", "invalid unicode code point"},
      {"\x01", "", "control character (\\u0000-\\u001F) found while parsing a string"},
  };
  for (const std::string lead : {"", "\\t"}) {
    const std::string lead_value = lead.empty() ? "" : "\t";
    // All ordered pairs are tried, a stop with itself included, because handling the first may
    // change how the second is found in the same mask.
    for (const Stop& first : stops) {
      for (const Stop& second : stops) {
        // With no gap the second stop begins on the byte after the first, so an escape that
        // consumes too much or too little shows at once.
        for (const size_t gap : {0, 1, 3}) {
          // A tail of 1 puts the pair near the end of the text, a tail of 150 leaves more than two
          // full windows after it.
          for (const size_t tail : {1, 150}) {
            // Runs past 128, so the pair crosses the edges of two 64-byte windows, one byte
            // further each round.
            for (size_t at = 0; at < 140; ++at) {
              const std::string before = "\"" + lead + std::string(at, 'a');
              const std::string between = std::string(gap, 'b');
              const std::string text =
                  before + first.raw + between + second.raw + std::string(tail, 'z') + "\"";
              auto read = from_str<std::string>(text);
              // The text is judged from left to right, so a failing first stop hides whatever the
              // second one would report.
              const Stop* failed = !first.failure.empty()    ? &first
                                   : !second.failure.empty() ? &second
                                                             : nullptr;
              if (!failed) {
                ASSERT_TRUE(read) << text << ": " << read.error().to_string();
                ASSERT_EQ(*read, lead_value + std::string(at, 'a') + first.value + between +
                                     second.value + std::string(tail, 'z'))
                    << text;
                continue;
              }
              // A zero-based offset into the text, counted in raw bytes and not decoded ones. With
              // no lead, `at` 0, `\n` first, a gap of 1 and 0xff second, it is 1 + 2 + 1 = 4,
              // reported as column 5.
              const size_t bad =
                  failed == &first ? before.size() : before.size() + first.raw.size() + gap;
              ASSERT_FALSE(read) << text;
              ASSERT_EQ(read.error().to_string(),
                        failed->failure + " at line 1 column " + std::to_string(bad + 1))
                  << text;
            }
          }
        }
      }
    }
  }
}

// A short string is taken whole when its closing quote is the first stop in
// the sixty-four bytes from its start, or near the end of the text in its
// last sixty-four: strings of every length, with or without a byte that
// needs care, read the same however much text follows them.
TEST(Reader, AStringReadsAlikeHoweverMuchTextFollowsIt) {
  // What stands just before the closing quote of the string under test. The empty entry gives a
  // string with nothing to decode, the plainest case for taking it whole.
  struct Inside {
    std::string raw;
    std::string value;    // as read
    std::string failure;  // the reader's, at the byte's place; empty when it reads
  };
  const Inside insides[] = {
      {"", "", ""},
      {"\\\\", "\\", ""},
      {"\\n", "\n", ""},
      {"\xc3\xa9", "\xc3\xa9", ""},
      {"\x7f", "\x7f", ""},
      {"\x01", "", "control character (\\u0000-\\u001F) found while parsing a string"},
      {"\xff", "", "invalid unicode code point"},
  };
  for (const Inside& in : insides) {
    // Lengths up to 69 put the closing quote both inside the first sixty-four bytes and past them.
    for (size_t length = 0; length < 70; ++length) {
      // After the first string's closing quote come `pad` and four more bytes, the `,"` before it
      // and the `"]` behind it. The values from 58 to 64 thus leave 62 to 68 bytes, one step at a
      // time across the sixty-four mark, which 60 meets exactly.
      for (const size_t after : {0, 1, 2, 30, 58, 59, 60, 61, 62, 63, 64, 100}) {
        const std::string plain(length, 'a');
        const std::string pad(after, 'p');
        // The array is what allows text after the string: a lone string followed by more would
        // fail on trailing characters.
        const std::string text = "[\"" + plain + in.raw + "\",\"" + pad + "\"]";
        SCOPED_TRACE(text);
        auto read = from_str<std::vector<std::string>>(text);
        if (in.failure.empty()) {
          ASSERT_TRUE(read) << read.error().to_string();
          // Comparing both elements also shows that the reader resumed right behind the first
          // closing quote, whichever way it took that string.
          EXPECT_EQ(*read, (std::vector<std::string>{plain + in.value, pad}));
        } else {
          ASSERT_FALSE(read);
          // Two bytes, `["`, come before the plain run and columns start at 1, hence length + 3.
          EXPECT_EQ(read.error().to_string(),
                    in.failure + " at line 1 column " + std::to_string(length + 3));
        }
      }
    }
  }
}

// Each reader keeps its own decoding buffer while it lives, also when
// another reader on the same thread starts, decodes and ends meanwhile.
TEST(Reader, ReadersAliveAtOnceKeepTheirOwnStrings) {
  // The strings hold an escape so that they must be decoded; one without could be given as a view
  // of the input and would say nothing about the buffer. The reader is driven by hand,
  // next_element before each read_str, to keep it alive between two elements.
  TextReader outer(R"(["first\tline", "second\tline"])");
  ASSERT_TRUE(outer.begin_array());
  ASSERT_TRUE(outer.next_element());
  std::string_view first;
  ASSERT_TRUE(outer.read_str(first, Expect{"a string"}));
  {
    // Its string is longer than the outer one, so if the two shared a buffer, the bytes behind
    // `first` would be overwritten.
    TextReader inner(R"("other\ttext that is somewhat longer than the first")");
    std::string_view other;
    ASSERT_TRUE(inner.read_str(other, Expect{"a string"}));
    EXPECT_EQ(other, "other\ttext that is somewhat longer than the first");
    EXPECT_EQ(first, "first\tline");
  }
  // Checked again once the inner reader is gone, because its end must not release or reuse the
  // buffer that `first` points into.
  EXPECT_EQ(first, "first\tline");
  ASSERT_TRUE(outer.next_element());
  std::string_view second;
  ASSERT_TRUE(outer.read_str(second, Expect{"a string"}));
  EXPECT_EQ(second, "second\tline");
  // A whole read through from_str, on the same thread while `outer` is still alive, must find a
  // buffer of its own as well.
  auto again = from_str<std::string>(R"("after\tboth")");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, "after\tboth");
}

// The reader first settles what kind of number it has, then whether the type can take it. The kind
// decides the wording: "invalid value" for an integer out of the type's range, "invalid type" for
// one that no 64-bit integer holds and that became floating point.
TEST(Reader, NumbersAtTheLimits) {
  EXPECT_EQ(outcome<int64_t>("-9223372036854775808"), "-9223372036854775808");
  EXPECT_EQ(outcome<int64_t>("9223372036854775807"), "9223372036854775807");
  // One past the i64 maximum still fits u64, so it remains an integer and is refused by value.
  EXPECT_EQ(
      outcome<int64_t>("9223372036854775808"),
      "error: invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19");
  // One below the i64 minimum has no unsigned type to fall back on, so it becomes floating point,
  // and the message shows the rounded number.
  EXPECT_EQ(outcome<int64_t>("-9223372036854775809"),
            "error: invalid type: floating point `-9223372036854776000.0`, expected i64 at line 1 "
            "column 20");
  EXPECT_EQ(outcome<uint32_t>("4294967295"), "4294967295");
  EXPECT_EQ(outcome<uint32_t>("4294967296"),
            "error: invalid value: integer `4294967296`, expected u32 at line 1 column 10");
  // An integer with a minus sign is a signed integer, zero included.
  EXPECT_EQ(outcome<uint64_t>("-0"), "0");
  EXPECT_EQ(outcome<int32_t>("-0"), "0");
  // As an integer zero the sign is lost before the conversion to double, so the result is 0.0 and
  // not -0.0.
  EXPECT_EQ(outcome<double>("-0"), "0.0");
  EXPECT_EQ(outcome<bool>("-0"),
            "error: invalid type: integer `0`, expected a boolean at line 1 column 2");
  // Too large is an error, while too small, as in 1e-400 below, quietly becomes zero.
  EXPECT_EQ(outcome<double>("1e400"), "error: number out of range at line 1 column 5");
  EXPECT_EQ(outcome<double>("-1e400"), "error: number out of range at line 1 column 6");
  EXPECT_EQ(outcome<double>("1e-400"), "0.0");
  EXPECT_EQ(outcome<double>("0.1"), "0.1");
  // A double is written with a fraction or an exponent even when it is whole, so it reads back as
  // floating point.
  EXPECT_EQ(outcome<double>("12"), "12.0");
  EXPECT_EQ(outcome<double>("1e20"), "1e20");
  EXPECT_EQ(outcome<double>("1.5e-7"), "1.5e-7");
  EXPECT_EQ(outcome<double>("0.00001"), "0.00001");
  EXPECT_EQ(outcome<double>("123456789012345678901234567890"), "1.2345678901234568e29");
}

// Integers are read by a shorter way up to the length that cannot overflow:
// at every length around it, and whatever follows the digits, a number reads
// as the same value of the same kind as a plain DOM parse gives.
TEST(Reader, IntegersOfEveryLengthReadAsTheirValue) {
  // The first is the u64 maximum with more digits behind it, so its 20-digit prefix just fits and
  // the next does not. The nines overflow earliest for their length, and the power of ten is the
  // smallest number of each length. None starts with 0, so every prefix is a valid number.
  for (const std::string digits :
       {"18446744073709551615123", "99999999999999999999999", "10000000000000000000000"}) {
    for (size_t length = 1; length <= digits.size(); ++length) {
      // What follows decides the kind: "0" adds a digit, the fraction and the exponents force
      // floating point, and ",7" ends the number and adds a second element.
      for (const std::string follower : {"", "0", ".5", "e3", "E-2", ",7"}) {
        const std::string text = "[" + digits.substr(0, length) + follower + "]";
        SCOPED_TRACE(text);
        auto read = from_str<nlohmann::json>(text);
        ASSERT_TRUE(read) << read.error().to_string();
        const nlohmann::json expected = nlohmann::json::parse(text);
        ASSERT_EQ(read->dump(), expected.dump());
        // The dump alone is not enough: a signed and an unsigned 5 print alike but differ in type.
        ASSERT_EQ((*read)[0].type(), expected[0].type());
      }
    }
  }
}

// The limit counts open arrays and objects together: 127 levels pass and the opening of the 128th
// fails, at its own bracket.
TEST(Reader, NestingLimit) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(from_str<nlohmann::json>(nested(127)));
  auto deep = from_str<nlohmann::json>(nested(128));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().to_string(), "recursion limit exceeded at line 1 column 128");
  // Skipped values and held union members count too.
  std::string skipped = R"({"a":"x","b":1,"z":)" + nested(127) + "}";
  auto r = from_str<Pair>(skipped);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "recursion limit exceeded");
  // The member comes before the tag, so its value has to be held until the variant is known. The
  // arrays are left open on purpose: the limit must strike at the last bracket, before the end of
  // the text is noticed.
  std::string held = R"({"text":)" + std::string(127, '[');
  auto u = from_str<Event>(held);
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().message, "recursion limit exceeded");
}

// A value may be a bare string or an object with one key whose value is null; both are written
// back as the string. Names are matched by exact case.
TEST(Reader, Enumerations) {
  const std::vector<Case> cases = {
      {"wire string", R"("in_progress")", R"("in_progress")"},
      {"one-key object", R"({"completed":null})", R"("completed")"},
      {"unknown", R"("busy")",
       "error: unknown variant `busy`, expected one of `idle`, `in_progress`, `completed` at "
       "line 1 column 6"},
      {"case differs", R"("Idle")",
       "error: unknown variant `Idle`, expected one of `idle`, `in_progress`, `completed` at "
       "line 1 column 6"},
      {"number", "5",
       "error: invalid type: integer `5`, expected string or map at line 1 column 1"},
      {"object with a value", R"({"idle":1})",
       "error: invalid type: integer `1`, expected unit variant at line 1 column 9"},
  };
  run_cases(cases, &outcome<Status>);
  // A second accepted spelling: it reads as the same value as "auto" and is written under that
  // name, so it does not survive a round trip.
  EXPECT_EQ(outcome<Mode>(R"("acceptEdits")"), R"("auto")");
  // Two names are joined by "or", while the three of Status are listed after "one of".
  EXPECT_EQ(outcome<Mode>(R"("x")"),
            "error: unknown variant `x`, expected `plan` or `auto` at line 1 column 3");
}

// Unknown keys are kept here, where Pair drops them, and come out sorted after the known fields.
// When a field has its default, the rules differ: `branch`, `hidden` and `count` are still
// written, while `adoptedBy`, `switched`, `others` and `need` are left out. A repeated unknown key
// keeps its last value instead of failing as a repeated known one does.
TEST(Reader, UnknownKeysKeptAndOmitRules) {
  const std::vector<Case> cases = {
      {"least", R"({"id":"x","pinned":false})",
       R"({"id":"x","pinned":false,"branch":null,"hidden":false,"status":"idle","mode":"auto","count":0})"},
      {"unknown keys after known ones, sorted",
       R"({"zz":{"b":1,"a":[2]},"id":"x","aa":3,"pinned":true})",
       R"({"id":"x","pinned":true,"branch":null,"hidden":false,"status":"idle","mode":"auto","count":0,"aa":3,"zz":{"a":[2],"b":1}})"},
      {"unknown key twice keeps the last", R"({"id":"x","pinned":true,"q":1,"q":2})",
       R"({"id":"x","pinned":true,"branch":null,"hidden":false,"status":"idle","mode":"auto","count":0,"q":2})"},
      {"set values written",
       R"({"id":"x","pinned":true,"adoptedBy":"p","switched":true,"others":["a"],"need":{"text":"t","at":"n"}})",
       R"({"id":"x","pinned":true,"branch":null,"adoptedBy":"p","hidden":false,"switched":true,"others":["a"],"status":"idle","mode":"auto","count":0,"need":{"text":"t","at":"n"}})"},
      {"null for an optional", R"({"id":"x","pinned":true,"need":null,"adoptedBy":null})",
       R"({"id":"x","pinned":true,"branch":null,"hidden":false,"status":"idle","mode":"auto","count":0})"},
      {"null for a bool", R"({"id":"x","pinned":null})",
       "error: invalid type: unit value, expected a boolean at line 1 column 23"},
      {"null for a list", R"({"id":"x","pinned":true,"others":null})",
       "error: invalid type: unit value, expected a sequence at line 1 column 37"},
      {"nested record as array", R"({"id":"x","pinned":true,"need":["t","n"]})",
       R"({"id":"x","pinned":true,"branch":null,"hidden":false,"status":"idle","mode":"auto","count":0,"need":{"text":"t","at":"n"}})"},
      {"nested record array too long", R"({"id":"x","pinned":true,"need":["t","n","m"]})",
       "error: trailing characters at line 1 column 41"},
      {"no array form", "[]",
       "error: invalid type: sequence, expected struct Entry at line 1 column 0"},
      {"required in order", R"({"pinned":true})", "error: missing field `id` at line 1 column 15"},
  };
  run_cases(cases, &outcome<Entry>);
}

// When the tag comes first the fields can be read as they arrive; when it comes later they are
// held until the tag is known. The position shows it: in `{"text":1,"type":"said"}` the bad value
// is byte 9, but the error is reported at column 24, the closing brace. In the array form the tag
// is the first element and is not counted in the lengths.
TEST(Reader, TaggedUnions) {
  const std::vector<Case> cases = {
      {"tag first", R"({"type":"said","text":"x"})",
       R"({"type":"said","text":"x","queued":false})"},
      {"tag last", R"({"text":"x","queued":true,"type":"said"})",
       R"({"type":"said","text":"x","queued":true})"},
      {"unit variant ignores keys", R"({"type":"ping","a":1})", R"({"type":"ping"})"},
      {"newtype defaults", R"({"type":"started"})", R"({"type":"started","model":""})"},
      {"unlisted tag kept", R"({"b":[1],"type":"newer","a":1})",
       R"({"type":"newer","a":1,"b":[1]})"},
      {"missing tag", R"({"text":"x"})", "error: missing field `type` at line 1 column 12"},
      {"empty object", "{}", "error: missing field `type` at line 1 column 2"},
      {"tag twice, first", R"({"type":"said","text":"x","type":"said"})",
       "error: duplicate field `type` at line 1 column 32"},
      {"tag twice, held", R"({"text":"x","type":"said","type":"ping"})",
       "error: duplicate field `type` at line 1 column 32"},
      {"tag not a string", R"({"type":5})",
       "error: invalid type: integer `5`, expected variant identifier at line 1 column 9"},
      {"variant field error held", R"({"text":1,"type":"said"})",
       "error: invalid type: integer `1`, expected a string at line 1 column 24"},
      {"not an object", R"("x")",
       "error: invalid type: string \"x\", expected internally tagged enum Event at line 1 column "
       "3"},
      {"array form", R"(["said","x",true])", R"({"type":"said","text":"x","queued":true})"},
      {"array short", R"(["said"])",
       "error: invalid length 0, expected struct variant Event::Said with 2 elements at line 1 "
       "column 8"},
      {"array for newtype short is fine with defaults", R"(["started"])",
       R"({"type":"started","model":""})"},
      {"array for unit with more", R"(["ping",1])",
       "error: invalid length 1, expected 0 elements in sequence at line 1 column 10"},
      {"empty array", "[]", "error: missing field `type` at line 1 column 2"},
  };
  run_cases(cases, &outcome<Event>);
  // Command differs from Event in two ways: its tag may be a variant's index, so 1 reads as `ping`
  // and is written by name, and an unlisted tag is an error instead of being kept.
  const std::vector<Case> commands = {
      {"index tag", R"({"cmd":1})", R"({"cmd":"ping"})"},
      {"index out of range", R"({"cmd":2})",
       "error: invalid value: integer `2`, expected variant index 0 <= i < 2 at line 1 column 9"},
      {"negative index", R"({"cmd":-1})",
       "error: invalid type: integer `-1`, expected variant identifier at line 1 column 10"},
      {"null tag", R"({"cmd":null})",
       "error: invalid type: unit value, expected variant identifier at line 1 column 11"},
      {"unknown tag", R"({"cmd":"Say"})",
       "error: unknown variant `Say`, expected `say` or `ping` at line 1 column 13"},
  };
  run_cases(commands, &outcome<Command>);
}

TEST(Reader, TooLongArraysAreNamedByWhereTheyCameFrom) {
  // Text: what follows the last field; members a union held: the record's
  // length; a value built in memory: "fewer elements in array".
  EXPECT_EQ(outcome<Need>(R"(["t","n","m"])"), "error: trailing characters at line 1 column 10");
  // The same three elements as above, now from a value in memory, so there is no text left over to
  // complain about and no position to give.
  auto parsed = from_json<Need>(nlohmann::json::array({"t", "n", "m"}));
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().to_string(), "invalid length 3, expected fewer elements in array");
  // Goes through Value, the form in which members are held, to reach the third wording. It names
  // the 2 fields of Need as the expected length.
  auto held = from_value<Need>(*from_str<Value>(R"(["t","n","m"])"));
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().to_string(), "invalid length 3, expected 2 elements in sequence");
}

// An error from a value in memory has no line or column, so its text must end after the message
// instead of showing a position of zero.
TEST(Reader, HeldValuesCarryNoPosition) {
  auto r = from_json<Pair>(nlohmann::json{{"a", 1}, {"b", 2}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "invalid type: integer `1`, expected a string");
  // A null is refused for a plain integer too; the text calls it a unit value, as when reading
  // from text.
  auto n = from_json<Pair>(nlohmann::json{{"a", "x"}, {"b", nullptr}});
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().to_string(), "invalid type: unit value, expected u64");
  auto ok = from_json<Event>(nlohmann::json{{"type", "said"}, {"text", "t"}});
  ASSERT_TRUE(ok);
  // std::get throws if another variant was chosen, so this line checks the choice as well as the
  // text.
  EXPECT_EQ(std::get<Said>(*ok).text, "t");
}

// Keys are compared by their first and last bytes or words, pieces that
// overlap at most lengths: one byte changed anywhere tells two texts apart
// at every length, past the longest piece too.
TEST(SameText, TellsApartTextsThatDifferInAnyOneByte) {
  // Goes from empty texts to 20 bytes; at length 0 the inner loops do nothing and just the two
  // checks on equal and longer texts remain.
  for (size_t n = 0; n <= 20; ++n) {
    std::string a;
    // The letters run from 'a' to at most 't', all different, so comparing a piece at the wrong
    // offset cannot match by luck.
    for (size_t i = 0; i < n; ++i) a.push_back(static_cast<char>('a' + i));
    // The copy has storage of its own, so equality has to come from the bytes and not from the
    // address.
    EXPECT_TRUE(same_text(a, std::string(a))) << n;
    // The longer text starts with the whole shorter one, so the lengths alone tell them apart.
    EXPECT_FALSE(same_text(a, a + "x")) << n;
    for (size_t i = 0; i < n; ++i) {
      std::string b = a;
      // 'Z' is not among the letters used, so this always changes the byte.
      b[i] = 'Z';
      EXPECT_FALSE(same_text(a, b)) << "length " << n << ", byte " << i;
    }
  }
}

}  // namespace
}  // namespace nolm::json::testing
