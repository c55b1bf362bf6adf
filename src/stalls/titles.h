#pragma once
// A new session's title from its first prompt, asked of a cheap model of
// the session's own agent program, checked, stored unless the user locked
// the title, and announced as "session_title".

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "records/harness_kind.h"

namespace nolm::events {
class EventSink;
}

namespace nolm::stalls {

namespace asio = boost::asio;

inline constexpr std::chrono::milliseconds kTitleLimit = std::chrono::seconds(45);

// Starts generate_title as a detached task and returns at once.
void spawn_session_title(std::string session_id, records::HarnessKind harness,
                         std::string first_prompt, std::string cwd, events::EventSink& sink);

// Failures are logged "[title err] {}" (the outermost message alone),
// "[title write err] {}" and "[title emit err] {}"; nothing is returned.
asio::awaitable<void> generate_title(std::string session_id, records::HarnessKind harness,
                                     std::string first_prompt, std::string cwd,
                                     events::EventSink& sink,
                                     std::chrono::milliseconds limit = kTitleLimit);

// The question put to the model: the trimmed prompt's first 500 characters
// inside the instructions.
std::string title_prompt(std::string_view first_prompt);

// The model's answer as a title: exactly one non-blank line, no code fence,
// markdown marks, quotes and trailing periods stripped, no colon, no final
// "?", at most 8 words; over 60 characters it is cut to 60 plus "…".
std::optional<std::string> clean_title(std::string_view answer);

}  // namespace nolm::stalls
