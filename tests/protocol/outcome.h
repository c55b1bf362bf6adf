#pragma once
// Table-test helpers: each reads its input and gives back the canonical text
// the writers make of it, or "error: " and the failure's text.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "json/codec.h"
#include "protocol/envelope.h"
#include "protocol/request.h"
#include "protocol/response.h"

namespace nolm::protocol::testing {

struct Case {
  const char* name;
  std::string input;
  std::string expected;
};

inline std::string held_or_die(std::string_view text, json::Value& out) {
  auto held = json::from_str<json::Value>(text);
  if (!held) return "bad fixture: " + held.error().to_string();
  out = std::move(*held);
  return {};
}

// A request line; "{end}" in an expected failure stands for the position
// just after the line's last byte.
inline std::string line_outcome(std::string_view line) {
  auto r = read_request(line);
  if (!r) return "error: " + r.error();
  std::string out = write_request(*r);
  out.pop_back();  // the newline
  return out;
}

// A request given as a value (nested, or built elsewhere): no position.
inline std::string nested_outcome(std::string_view text) {
  json::Value held;
  if (auto bad = held_or_die(text, held); !bad.empty()) return bad;
  auto r = read_nested_request(held);
  if (!r) return "error: " + r.error();
  json::TextWriter w;
  write_nested_request(w, *r);
  return w.take();
}

inline std::string answer_outcome(std::string_view text) {
  json::Value held;
  if (auto bad = held_or_die(text, held); !bad.empty()) return bad;
  auto r = read_response(held);
  if (!r) return "error: " + r.error();
  std::string out = write_response(*r);
  out.pop_back();
  return out;
}

// Any record read from a buffered value.
template <class T>
std::string record_outcome(std::string_view text) {
  json::Value held;
  if (auto bad = held_or_die(text, held); !bad.empty()) return bad;
  auto r = json::from_value<T>(held);
  if (!r) return "error: " + r.error().to_string();
  return json::to_string(*r);
}

inline void run(const std::vector<Case>& cases, std::string (*read)(std::string_view)) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string expected = c.expected;
    if (auto at = expected.find("{end}"); at != std::string::npos) {
      expected.replace(at, 5, " at line 1 column " + std::to_string(c.input.size()));
    }
    EXPECT_EQ(read(c.input), expected) << "input: " << c.input;
  }
}

}  // namespace nolm::protocol::testing
