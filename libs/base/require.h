#pragma once
// A value that is missing turned into a failure with a fixed text, so every
// caller refuses a missing session, chat or saved secret in the same words.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"

namespace nolm {

template <class T>
Result<T> require_value(std::optional<T> value, std::string_view message) {
  if (!value) return std::unexpected(std::string(message));
  return std::move(*value);
}

// "no session {id}".
template <class T>
Result<T> require_session(std::optional<T> value, std::string_view session_id) {
  return require_value(std::move(value), "no session " + std::string(session_id));
}

// "unknown session {id}".
template <class T>
Result<T> require_known_session(std::optional<T> value, std::string_view session_id) {
  return require_value(std::move(value), "unknown session " + std::string(session_id));
}

// "{bot} has no chat yet. Write to it once, then attach the task."
template <class T>
Result<T> require_bot_chat(std::optional<T> value, std::string_view bot_name) {
  return require_value(
      std::move(value),
      std::string(bot_name) + " has no chat yet. Write to it once, then attach the task.");
}

// "{name} is no longer saved here; paste it instead".
template <class T>
Result<T> require_saved_secret(std::optional<T> value, std::string_view name) {
  return require_value(std::move(value),
                       std::string(name) + " is no longer saved here; paste it instead");
}

}  // namespace nolm
