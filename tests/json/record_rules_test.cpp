// Record rules the protocol records lean on: the position an array too short
// reports, a second key for one field, and alternatives with readers of
// their own.

#include <gtest/gtest.h>

#include "json/codec.h"

namespace nolm::json::testing {
namespace {

// A required field, a defaulted one, then a required one.
struct Gap {
  std::string a;
  std::optional<std::string> b;
  std::string c;
  std::optional<std::string> d;
};
NOLM_JSON_RECORD(Gap, "Gap", field("a", &Gap::a), field("b", &Gap::b, kDefault),
                 field("c", &Gap::c), field("d", &Gap::d))

struct Start {
  std::optional<std::string> base;
  bool fast = false;
};
NOLM_JSON_RECORD(Start, "Start", field("base", &Start::base, kDefault).also_read_from("from"),
                 field("fast", &Start::fast, kDefault))

template <class T>
std::string outcome(std::string_view input) {
  auto r = from_str<T>(input);
  if (!r) return "error: " + r.error().to_string();
  return to_string(*r);
}

TEST(RecordRules, ArrayTooShortNamesThePositionOfTheFirstFieldWithoutDefault) {
  // One element: "b" defaults, so the gap is at "c" (position 2), not at the
  // array's length.
  EXPECT_EQ(outcome<Gap>(R"(["x"])"),
            "error: invalid length 2, expected struct Gap with 4 elements at line 1 column 5");
  EXPECT_EQ(outcome<Gap>(R"([])"),
            "error: invalid length 0, expected struct Gap with 4 elements at line 1 column 2");
  // An optional field without a default still needs its element.
  EXPECT_EQ(outcome<Gap>(R"(["x",null,"y"])"),
            "error: invalid length 3, expected struct Gap with 4 elements at line 1 column 14");
  EXPECT_EQ(outcome<Gap>(R"(["x",null,"y",null])"), R"({"a":"x","b":null,"c":"y","d":null})");
}

TEST(RecordRules, SecondKeyFillsTheFieldAndADuplicateNamesTheFieldsKey) {
  EXPECT_EQ(outcome<Start>(R"({"from":"main"})"), R"({"base":"main","fast":false})");
  EXPECT_EQ(outcome<Start>(R"({"base":"main"})"), R"({"base":"main","fast":false})");
  EXPECT_EQ(outcome<Start>(R"({"from":"a","base":"b"})"),
            "error: duplicate field `base` at line 1 column 18");
  EXPECT_EQ(outcome<Start>(R"({"base":"a","from":"b"})"),
            "error: duplicate field `base` at line 1 column 18");
  EXPECT_EQ(outcome<Start>(R"({"fast":true,"fast":true})"),
            "error: duplicate field `fast` at line 1 column 19");
}

// An alternative with its own entry reader: it keeps the keys it does not
// know in the order received.
struct Loose {
  std::vector<std::string> keys;
};
NOLM_JSON_RECORD(Loose, "Loose")
struct Tight {
  std::string x;
};
NOLM_JSON_RECORD(Tight, "Tight", field("x", &Tight::x))
using Either = std::variant<Tight, Loose>;
NOLM_JSON_UNION(Either, (UnionDesc<Either, 2>{.name = "Either",
                                              .tag_key = "kind",
                                              .tags = {"tight", "loose"},
                                              .variant_names = {"Tight", "Loose"}}))

}  // namespace
}  // namespace nolm::json::testing

namespace nolm::json {
template <>
struct Codec<testing::Loose> : RecordCodec<testing::Loose> {
  template <class S>
  static Status read_entries(S& s, testing::Loose& out, std::string_view reserved) {
    std::string_view key;
    while (true) {
      auto more = s.next_key(key);
      if (!more) return std::unexpected(more.error());
      if (!*more) return {};
      if (key == reserved) return std::unexpected(duplicate_field(key));
      out.keys.emplace_back(key);
      if (auto st = s.begin_value(); !st) return st;
      if (auto st = s.skip(); !st) return st;
    }
  }
  template <class S>
  static Status read_elements(S&, testing::Loose&, const ShortForm&) {
    return std::unexpected(invalid_type(kFoundSequence, Expect{"struct variant Either::Loose"}));
  }
  template <class W>
  static void write_fields(W& w, const testing::Loose& v) {
    for (const auto& k : v.keys) {
      w.key(k);
      w.null();
    }
  }
};
}  // namespace nolm::json

namespace nolm::json::testing {
namespace {

TEST(RecordRules, UnionAlternativeWithItsOwnReader) {
  EXPECT_EQ(outcome<Either>(R"({"kind":"loose","b":1,"a":2})"),
            R"({"kind":"loose","b":null,"a":null})");
  EXPECT_EQ(outcome<Either>(R"({"b":1,"kind":"loose","a":2})"),
            R"({"kind":"loose","b":null,"a":null})");
  EXPECT_EQ(outcome<Either>(R"({"kind":"loose","kind":"loose"})"),
            "error: duplicate field `kind` at line 1 column 22");
  EXPECT_EQ(
      outcome<Either>(R"(["loose",1])"),
      "error: invalid type: sequence, expected struct variant Either::Loose at line 1 column 9");
  EXPECT_EQ(outcome<Either>(R"({"kind":"tight","x":"y"})"), R"({"kind":"tight","x":"y"})");
}

}  // namespace
}  // namespace nolm::json::testing
