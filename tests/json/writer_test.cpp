// Writers: compact, pretty and in-memory forms.

#include <gtest/gtest.h>

#include "base/unicode.h"
#include "fixtures.h"
#include "json/utf8.h"

namespace nolm::json::testing {
namespace {

TEST(Writer, PrettyTwoSpaceIndentWithoutFinalLineBreak) {
  struct Lists {
    uint64_t a = 1;
    std::vector<std::string> b;
    std::map<std::string, bool> c;
    std::vector<Need> d;
  };
  (void)sizeof(Lists);
  nlohmann::json v = {{"a", 1}, {"b", nlohmann::json::array()}};
  EXPECT_EQ(dump(v, true), "{\n  \"a\": 1,\n  \"b\": []\n}");
  nlohmann::json nested = {{"x", {{"y", {1, 2}}, {"z", nlohmann::json::object()}}}};
  EXPECT_EQ(dump(nested, true),
            "{\n  \"x\": {\n    \"y\": [\n      1,\n      2\n    ],\n    \"z\": {}\n  }\n}");
  Pair p{"x", 2, true};
  EXPECT_EQ(to_pretty_string(p), "{\n  \"a\": \"x\",\n  \"b\": 2,\n  \"c\": true\n}");
  EXPECT_EQ(dump(nlohmann::json("\xc3\xa9"), true), "\"\xc3\xa9\"");
}

// The plain run is judged sixteen bytes at a time, the last few bytes in a
// block that overlaps the ones before: every length, every stop position.
TEST(Writer, PlainRunsStopAtTheFirstByteToEscapeWhereverItIs) {
  const std::string filler(64, 'a');
  for (size_t length = 0; length <= 48; ++length) {
    for (size_t offset : {size_t{0}, size_t{3}}) {
      std::string buffer = filler;
      const char* text = buffer.data() + offset;
      EXPECT_EQ(plain_string_run(text, length), length) << length;
      std::string quoted = "x";
      TextWriter::append_quoted(quoted, std::string_view(text, length));
      EXPECT_EQ(quoted, "x\"" + std::string(length, 'a') + "\"");
      for (size_t stop = 0; stop < length; ++stop) {
        for (char c : {'"', '\\', '\x1f', '\n', '\x80'}) {
          buffer = filler;
          buffer[offset + stop] = c;
          ASSERT_EQ(plain_string_run(text, length), stop) << length << " " << stop << " " << +c;
        }
        // A stop past the end does not count.
        buffer = filler;
        buffer[offset + length] = '"';
        ASSERT_EQ(plain_string_run(text, length), length);
      }
    }
  }
}

TEST(Writer, InMemoryValuesSortKeysButTextKeepsDeclarationOrder) {
  Said s{"hi", true};
  Event e = s;
  EXPECT_EQ(to_string(e), R"({"type":"said","text":"hi","queued":true})");
  nlohmann::json v = to_json(e);
  EXPECT_EQ(dump(v), R"({"queued":true,"text":"hi","type":"said"})");
  EXPECT_EQ(v.dump(), R"({"queued":true,"text":"hi","type":"said"})");
}

TEST(Writer, HeldValueRoundTripsOrderAndDuplicates) {
  const std::string text = R"({"b":1,"a":[true,null,-2,1.5,"s"],"b":2})";
  auto v = from_str<Value>(text);
  ASSERT_TRUE(v);
  EXPECT_EQ(dump(*v), text);
  EXPECT_EQ(dump(v->to_json()), R"({"a":[true,null,-2,1.5,"s"],"b":2})");
}

TEST(Writer, BytesThatAreNotUtf8AreWrittenAsReplacementCharacters) {
  const std::string r = "\xef\xbf\xbd";
  const std::pair<std::string, std::string> cases[] = {
      {std::string("a\xff") + "b", "a" + r + "b"},
      {"\xe2\x82", r},         // cut short at the end: one
      {"\xe2\x82x", r + "x"},  // cut short before another character
      {"\xf0\x9f\x98", r},
      {"\xc0\xaf", r + r},                  // overlong: neither byte starts a character
      {"\xed\xa0\x80", r + r + r},          // a surrogate
      {"\xf4\x90\x80\x80", r + r + r + r},  // past U+10FFFF
      {"\x80\x80", r + r},
      {"\xc3\xa9\xf0\x9f\x98\x80" + r, "\xc3\xa9\xf0\x9f\x98\x80" + r},  // good text kept
      {"\xff\n\xfe\"", r + "\\n" + r + "\\\""},
  };
  for (const auto& [bytes, written] : cases) {
    const std::string text = to_string(bytes);
    EXPECT_EQ(text, "\"" + written + "\"") << bytes;
    // One replacement per ill-formed sequence, as every other decoder here.
    EXPECT_EQ(from_str<std::string>(text).value_or("unreadable"), utf8_lossy(bytes)) << bytes;
  }
  // Keys, held values and in-memory values alike.
  EXPECT_EQ(to_string(Need{"\xff", "t"}), "{\"text\":\"" + r + "\",\"at\":\"t\"}");
  EXPECT_EQ(dump(nlohmann::json{{"k\xff", "v\xfe"}}), "{\"k" + r + "\":\"v" + r + "\"}");
  EXPECT_EQ(dump(Value::string("\xff")), "\"" + r + "\"");
  nlohmann::json built = to_json(Need{"x\xff", "t"});
  EXPECT_EQ(built["text"], "x" + r);
  EXPECT_NO_THROW((void)built.dump());
}

}  // namespace
}  // namespace nolm::json::testing
