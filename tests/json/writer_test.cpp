// Writers: compact, pretty and in-memory forms.

#include <gtest/gtest.h>

#include "fixtures.h"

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

}  // namespace
}  // namespace nolm::json::testing
