#pragma once
// The outcome of one dispatcher call: a success or a failure, each one
// compact JSON text that goes into the answer frame unchanged.

#include <string>
#include <string_view>

namespace nolm::dispatch {

struct Answer {
  bool ok = true;
  std::string text = "null";

  static Answer success(std::string json) { return {true, std::move(json)}; }
  static Answer failure(std::string json) { return {false, std::move(json)}; }
  // A failure whose text is the message as a JSON string.
  static Answer failure_message(std::string_view message);

  friend bool operator==(const Answer&, const Answer&) = default;
};

}  // namespace nolm::dispatch
