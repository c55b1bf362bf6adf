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

inline constexpr std::string_view kUnknownCommand = "unknown command";

// The failure of a command this server lacks: "unknown command {name}".
inline std::string unknown_command_text(std::string_view name) {
  return std::string(kUnknownCommand) + " " + std::string(name);
}

// An older server gives that failure for a newer command, so the callers on
// other servers, the app and the page (isUnknownCommand in
// web/src/bridge/errors.ts) read it as "too old for this", not as a fault.
inline bool is_unknown_command(std::string_view error) {
  return error.starts_with(kUnknownCommand);
}
// The same where the words may stand anywhere in the text, as the exchange
// of parent reports reads a refusal; in these letters only.
inline bool mentions_unknown_command(std::string_view error) {
  return error.find(kUnknownCommand) != std::string_view::npos;
}

}  // namespace nolm::dispatch
