// Finding each object's bytes in an array of objects without parsing them.
#include "json/object_spans.h"

#include <gtest/gtest.h>

#include <string>

namespace nolm::json {
namespace {

// The objects of each text, as the texts between their first and last
// bytes; none for a text that is not an array of objects. Braces, brackets,
// quotes and backslashes inside strings count for nothing, and a string
// past the scanner's 32-byte steps is found whole.
TEST(ObjectSpans, EachObjectsBytesOrNoneForAnyOtherText) {
  const std::string long_text(100, 'x');
  const std::string deep =
      "[" + std::string(kMaxSpanDepth, '{') + std::string(kMaxSpanDepth, '}') + "]";
  const std::string too_deep =
      "[" + std::string(kMaxSpanDepth + 1, '{') + std::string(kMaxSpanDepth + 1, '}') + "]";
  const struct {
    std::string text;
    std::optional<std::vector<std::string>> objects;
  } cases[] = {
      {"[]", std::vector<std::string>{}},
      {" \n[ \t]\r\n", std::vector<std::string>{}},
      {R"([{"a":1}])", std::vector<std::string>{R"({"a":1})"}},
      {R"( [ {"a":1} ,{"b":[{"c":{}}]}	] )",
       std::vector<std::string>{R"({"a":1})", R"({"b":[{"c":{}}]})"}},
      {R"([{"a":"}]{[\"\\"},{}])", std::vector<std::string>{R"({"a":"}]{[\"\\"})", "{}"}},
      {"[{\"t\":\"" + long_text + "\\\"" + long_text + "\"}]",
       std::vector<std::string>{"{\"t\":\"" + long_text + "\\\"" + long_text + "\"}"}},
      {deep, std::vector<std::string>{deep.substr(1, deep.size() - 2)}},
      {too_deep, std::nullopt},
      {"", std::nullopt},
      {"{}", std::nullopt},
      {"[1]", std::nullopt},
      {"[{},1]", std::nullopt},
      {"[{},]", std::nullopt},
      {"[{}", std::nullopt},
      {"[{} x]", std::nullopt},
      {"[{}] x", std::nullopt},
      {R"([{"a":"never closed}])", std::nullopt},
      {R"([{"a":1])", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto spans = object_spans(c.text);
    ASSERT_EQ(spans.has_value(), c.objects.has_value());
    if (!spans) continue;
    std::vector<std::string> objects;
    for (auto [at, length] : *spans) objects.push_back(c.text.substr(at, length));
    EXPECT_EQ(objects, *c.objects);
  }
}

// A walk may take an object's end from what it knows instead of scanning,
// and stops when it has none.
TEST(ObjectSpans, AWalkGoesOnFromTheEndItIsGiven) {
  const std::string text = R"([{"a":1},{"b":2}])";
  std::vector<size_t> starts;
  EXPECT_TRUE(walk_array_objects(text, [&](size_t at) -> std::optional<size_t> {
    starts.push_back(at);
    return at + 7;
  }));
  EXPECT_EQ(starts, (std::vector<size_t>{1, 9}));
  EXPECT_FALSE(walk_array_objects(text, [](size_t) -> std::optional<size_t> { return {}; }));
}

}  // namespace
}  // namespace nolm::json
