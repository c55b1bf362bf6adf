#pragma once
// Reading helpers for table tests: a value read the way the protocol's union
// readers see it (buffered first, so failures carry no position), and the
// canonical text it writes back.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "json/codec.h"

namespace nolm::testing {

template <class T>
std::string buffered_outcome(std::string_view text) {
  auto held = json::from_str<json::Value>(text);
  if (!held) return "bad fixture: " + held.error().to_string();
  auto r = json::from_value<T>(*held);
  if (!r) return "error: " + r.error().to_string();
  return json::to_string(*r);
}

struct Case {
  const char* name;
  std::string input;
  std::string expected;
};

template <class T>
void run_buffered(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(buffered_outcome<T>(c.input), c.expected) << "input: " << c.input;
  }
}

}  // namespace nolm::testing
