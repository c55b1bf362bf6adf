#pragma once
// Table helpers: read a text as a record and give its canonical text back,
// or the failure's message.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "json/codec.h"

namespace nolm::records::testing {

struct Case {
  const char* name;
  std::string input;
  std::string expected;  // canonical text, or "error: <message>"
};

// Without the position, so tables stay readable; positions have their own test.
template <class T>
std::string outcome(std::string_view input) {
  auto r = json::from_str<T>(input);
  if (!r) return "error: " + r.error().message;
  return json::to_string(*r);
}

template <class T>
void run_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome<T>(c.input), c.expected) << "input: " << c.input;
  }
}

}  // namespace nolm::records::testing
