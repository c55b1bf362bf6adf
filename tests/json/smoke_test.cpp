/*
 * Reads a record and a tagged union from text and writes them back: declared fields come first
 * with defaults filled in, unknown keys follow in sorted order, and the tag leads.
 */
#include <gtest/gtest.h>

#include "fixtures.h"

using namespace nolm::json;
using namespace nolm::json::testing;

TEST(Smoke, Reads) {
  auto e = from_str<Entry>(R"({"id":"x","pinned":true,"branch":null,"zz":1,"aa":{"b":2}})");
  ASSERT_TRUE(e) << e.error().to_string();
  EXPECT_EQ(
      to_string(*e),
      R"({"id":"x","pinned":true,"branch":null,"hidden":false,"status":"idle","mode":"auto","count":0,"aa":{"b":2},"zz":1})");
  auto v = from_str<Event>(R"({"text":"hi","type":"said"})");
  ASSERT_TRUE(v) << v.error().to_string();
  EXPECT_EQ(to_string(*v), R"({"type":"said","text":"hi","queued":false})");
}
