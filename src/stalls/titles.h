#pragma once
// A new session's title from its first prompt, asked of a cheap model of
// the session's own agent program, checked, stored unless the user locked
// the title, and announced as "session_title".

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "records/harness_kind.h"

namespace nolm::events {
class EventSink;
}

namespace nolm::stalls {

namespace asio = boost::asio;

inline constexpr std::chrono::milliseconds kTitleLimit = std::chrono::seconds(45);

// A title still to make, noted before the session is recorded and cleared
// once its job has ended, so a kill in between leaves it for the next start.
struct PendingTitle {
  std::string session_id;
  records::HarnessKind harness;
  std::string first_prompt;
  std::string cwd;
  // The title the session is recorded with; another one means it was
  // made (or the user renamed it) before the note went.
  std::string placeholder;
  friend bool operator==(const PendingTitle&, const PendingTitle&) = default;
};

// Writes the note; answers its file.
asio::awaitable<Result<std::filesystem::path>> note_pending_title(const PendingTitle& pending);
// Removes the note of a session that was not recorded.
asio::awaitable<void> drop_pending_title(std::filesystem::path note);

// Starts generate_title as a detached task and returns at once; the note,
// when given, is cleared once the job has ended, whatever its outcome.
void spawn_session_title(std::string session_id, records::HarnessKind harness,
                         std::string first_prompt, std::string cwd, events::EventSink& sink,
                         std::optional<std::filesystem::path> note = std::nullopt);

// At start: each noted title whose session the index holds, still with the
// title it was recorded with, is made now; the notes of sessions the index
// does not name, or already titled, go. An index that cannot be read keeps
// every note ("[title err] …").
asio::awaitable<void> make_pending_titles(events::EventSink& sink);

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
