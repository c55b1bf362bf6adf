/*
 * Keeps, per session id and behind one mutex, flags about the messages that start a turn.
 * note_user_message merges each message into the session's entry, creating it at the first;
 * take_learn_notes moves the entry out, so the next message begins from all false.
 */
#include "bots/learn/learn_notes.h"

#include <map>
#include <mutex>

#include "bots/keyed_take.h"

namespace nolm::bots {

namespace {

struct Store {
  std::mutex lock;
  std::map<std::string, LearnNotes, std::less<>> sessions;  // guarded by lock
};

Store& store() {
  static auto* s = new Store;
  return *s;
}

}  // namespace

void note_user_message(std::string_view session_id, std::string_view text,
                       const std::optional<records::MessageSender>& from, bool kickoff) {
  (void)from;
  std::lock_guard guard(store().lock);
  LearnNotes& notes = store().sessions.try_emplace(std::string(session_id)).first->second;
  // A kickoff leaves user_message_seen as it was, so a turn started by kickoffs alone ends with
  // that flag false.
  if (kickoff) {
    if (text.starts_with("Review:")) notes.review_requested = true;
    return;
  }
  notes.user_message_seen = true;
}

LearnNotes take_learn_notes(std::string_view session_id) {
  std::lock_guard guard(store().lock);
  return take_entry(store().sessions, session_id).value_or(LearnNotes());
}

void forget_learn_notes_for_tests() {
  std::lock_guard guard(store().lock);
  store().sessions.clear();
}

}  // namespace nolm::bots
