#pragma once
// A new session and a session's delete each write more than one file. A new
// session's index entry is saved before its log holds the first message; a
// delete drops the entry before the log, the worktree and the session's
// files go. Each is noted before its first write and the note cleared once
// its last is done, so that the next start finishes what a crash cut: the
// first message goes into the log of an entry that has none, and a delete
// whose entry is gone removes the rest.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "records/session_index_item.h"

namespace nolm::engine {

namespace asio = boost::asio;
namespace fs = std::filesystem;

struct SessionStartNote {
  std::string session_id;
  // The first message as its log line would hold it, known secrets masked.
  std::string text;
  friend bool operator==(const SessionStartNote&, const SessionStartNote&) = default;
};

struct SessionDeleteNote {
  std::string session_id;
  // The entry the delete drops, for the clean-up; none when there was none.
  std::optional<records::SessionIndexItem> entry;
  friend bool operator==(const SessionDeleteNote&, const SessionDeleteNote&) = default;
};

template <class Note>
struct Noted {
  fs::path file;
  Note note;
};

// Write the note; answer its file.
asio::awaitable<Result<fs::path>> note_session_start(const SessionStartNote& note);
asio::awaitable<Result<fs::path>> note_session_delete(const SessionDeleteNote& note);

// The notes left, in name order; one that cannot be read or names an id
// that is not a safe one is logged ("[session sweep err] …") and skipped.
asio::awaitable<std::vector<Noted<SessionStartNote>>> session_start_notes();
asio::awaitable<std::vector<Noted<SessionDeleteNote>>> session_delete_notes();

}  // namespace nolm::engine
