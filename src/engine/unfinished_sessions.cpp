/*
 * Stores the notes that mark a session's start or delete as unfinished, and reads back those still
 * there. Both note types go to the same store as JSON text, kept apart by a kind string, and one
 * template parses and checks them on the way back. Nothing here clears a note; each comes with its
 * file path so that the caller can.
 */
#include "engine/unfinished_sessions.h"

#include "base/log.h"
#include "json/codec.h"
#include "store/data_dir.h"
#include "store/unfinished.h"

namespace nolm::engine {

namespace {

// Writer and reader must pass the same kind, or a stored note is not found again.
constexpr const char* kStartKind = "session";
constexpr const char* kDeleteKind = "delete";

template <class Note>
asio::awaitable<std::vector<Noted<Note>>> notes_of(const char* kind) {
  std::vector<Noted<Note>> out;
  for (auto& file : co_await store::unfinished_notes(kind)) {
    auto note = json::from_str<Note>(file.text);
    if (!note) {
      log_line("[session sweep err] could not read " + log_safe(file.file.string()) + ": " +
               log_safe(note.error().to_string()));
      continue;
    }
    // Parsing proves only the note's shape, so the id is checked here, before a caller can use it.
    if (auto safe = store::check_safe_id(note->session_id); !safe) {
      log_line("[session sweep err] " + log_safe(file.file.string()) + ": " +
               log_safe(safe.error()));
      continue;
    }
    // Moved only now, since the log lines above still need the path.
    out.push_back({std::move(file.file), std::move(*note)});
  }
  co_return out;
}

}  // namespace

NOLM_JSON_RECORD(SessionStartNote, "SessionStartNote",
                 field("sessionId", &SessionStartNote::session_id),
                 field("text", &SessionStartNote::text))
NOLM_JSON_RECORD(SessionDeleteNote, "SessionDeleteNote",
                 field("sessionId", &SessionDeleteNote::session_id),
                 field("entry", &SessionDeleteNote::entry, kOmitNone))

asio::awaitable<Result<fs::path>> note_session_start(const SessionStartNote& note) {
  co_return co_await store::note_unfinished(kStartKind, json::to_string(note));
}

asio::awaitable<Result<fs::path>> note_session_delete(const SessionDeleteNote& note) {
  co_return co_await store::note_unfinished(kDeleteKind, json::to_string(note));
}

asio::awaitable<std::vector<Noted<SessionStartNote>>> session_start_notes() {
  co_return co_await notes_of<SessionStartNote>(kStartKind);
}

asio::awaitable<std::vector<Noted<SessionDeleteNote>>> session_delete_notes() {
  co_return co_await notes_of<SessionDeleteNote>(kDeleteKind);
}

}  // namespace nolm::engine
