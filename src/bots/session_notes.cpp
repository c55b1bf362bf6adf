/*
 * Keeps process-wide state in memory that is left under a session id or a folder until a later
 * turn picks it up. All access goes through notes() and holds the lock of the list it touches; no
 * function here holds two of these locks at once, so there is no lock order to observe. Taking
 * functions remove what they return, while the others read or edit in place.
 */
#include "bots/session_notes.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>

#include "bots/bot_list.h"
#include "bots/chat_opening.h"
#include "bots/keyed_take.h"
#include "bots/learn/turn_facts.h"
#include "bots/learning.h"

namespace nolm::bots {

namespace {

// The maps use std::less<> so that a string_view can be looked up without first building a
// std::string.
struct Notes {
  Guarded<std::map<std::string, std::string, std::less<>>> pending;
  // A vector rather than a map, since a session may have several kickoffs waiting, even with equal
  // text.
  Guarded<std::vector<std::pair<std::string, std::string>>> kickoffs;
  Guarded<std::map<std::string, std::vector<OwedReply>, std::less<>>> owed;
  Guarded<std::map<std::string, std::pair<std::string, uint32_t>, std::less<>>> exchanges;
  // Pairs of folder and text in the order queued; folders are matched with same_path, which a map
  // key would not do.
  Guarded<std::vector<std::pair<std::string, std::string>>> notices;
  Guarded<std::map<std::string, std::string, std::less<>>> sent_rosters;
};

Notes& notes() {
  // Allocated once and never freed, so the lists stay usable even while static objects are
  // destroyed at exit.
  static auto* n = new Notes;
  return *n;
}

std::string_view trimmed(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path;
}

}  // namespace

void offer_handoff(std::string_view session_id, std::string note) {
  std::lock_guard guard(notes().pending.lock);
  // try_emplace keeps a note that is already there, including one that append_handoff created.
  notes().pending.list.try_emplace(std::string(session_id), std::move(note));
}

std::optional<std::string> take_handoff(std::string_view session_id) {
  std::lock_guard guard(notes().pending.lock);
  return take_entry(notes().pending.list, session_id);
}

void append_handoff(std::string_view session_id, std::string text) {
  std::lock_guard guard(notes().pending.lock);
  notes().pending.list[std::string(session_id)] += text;
}

bool pending_note_contains(std::string_view session_id, std::string_view text) {
  std::lock_guard guard(notes().pending.lock);
  auto note = notes().pending.list.find(session_id);
  return note != notes().pending.list.end() && note->second.find(text) != std::string::npos;
}

void cut_from_pending_note(std::string_view session_id, std::string_view text) {
  std::lock_guard guard(notes().pending.lock);
  auto note = notes().pending.list.find(session_id);
  if (note == notes().pending.list.end() || text.empty()) return;
  if (auto at = note->second.find(text); at != std::string::npos)
    note->second.erase(at, text.size());
  // An empty string left in the map would still count as a note and make the next offer_handoff a
  // no-op.
  if (note->second.empty()) notes().pending.list.erase(note);
}

void mark_kickoff(std::string_view session_id, std::string text) {
  std::lock_guard guard(notes().kickoffs.lock);
  notes().kickoffs.list.emplace_back(std::string(session_id), std::move(text));
}

bool is_kickoff(std::string_view session_id, std::string_view text) {
  std::lock_guard guard(notes().kickoffs.lock);
  return std::ranges::any_of(notes().kickoffs.list, [&](const auto& entry) {
    return entry.first == session_id && entry.second == text;
  });
}

bool take_kickoff(std::string_view session_id, std::string_view text) {
  std::lock_guard guard(notes().kickoffs.lock);
  auto& list = notes().kickoffs.list;
  auto it = std::ranges::find_if(
      list, [&](const auto& entry) { return entry.first == session_id && entry.second == text; });
  if (it == list.end()) return false;
  // Erases one match only: a text marked twice can be taken twice.
  list.erase(it);
  return true;
}

bool note_turn_input(std::string_view session_id,
                     const std::optional<records::MessageSender>& from) {
  {
    // This inner scope releases the exchanges lock before the owed lock is taken further down.
    std::lock_guard guard(notes().exchanges.lock);
    auto& exchanges = notes().exchanges.list;
    // All three fields are needed. A message lacking any of them ends the stored exchange, so an
    // old chain and hop are not carried over to an unrelated input.
    if (from && from->bot_id && from->chain && from->hop) {
      exchanges.insert_or_assign(std::string(session_id), std::pair(*from->chain, *from->hop));
    } else if (auto it = exchanges.find(session_id); it != exchanges.end()) {
      exchanges.erase(it);
    }
  }
  // An absent `ask` counts as false.
  if (!from || !from->ask.value_or(false)) return false;
  std::lock_guard guard(notes().owed.lock);
  notes().owed.list[std::string(session_id)].push_back(OwedReply{.session_id = from->session_id,
                                                                 .bot_id = from->bot_id,
                                                                 .chain = from->chain,
                                                                 .ask_id = from->ask_id,
                                                                 .hop = from->hop});
  return true;
}

std::optional<std::pair<std::string, uint32_t>> session_exchange(std::string_view session_id) {
  std::lock_guard guard(notes().exchanges.lock);
  auto it = notes().exchanges.list.find(session_id);
  if (it == notes().exchanges.list.end()) return std::nullopt;
  // Returned by value, because a reference into the map would outlive the lock.
  return it->second;
}

void forget_last_owed_reply(std::string_view session_id) {
  std::lock_guard guard(notes().owed.lock);
  auto it = notes().owed.list.find(session_id);
  // Relies on note_turn_input appending at the back. The vector may stay behind empty, which
  // take_session_queue reports just like a missing entry.
  if (it != notes().owed.list.end() && !it->second.empty()) it->second.pop_back();
}

void drop_owed_replies_to(std::string_view session_id, std::string_view bot_id) {
  std::lock_guard guard(notes().owed.lock);
  auto it = notes().owed.list.find(session_id);
  if (it == notes().owed.list.end()) return;
  // An empty optional never equals a string, so replies owed to an asker without a bot id stay.
  std::erase_if(it->second, [&](const OwedReply& r) { return r.bot_id == bot_id; });
}

std::vector<OwedReply> take_session_queue(std::string_view session_id) {
  std::lock_guard guard(notes().owed.lock);
  return take_entry(notes().owed.list, session_id).value_or(std::vector<OwedReply>{});
}

std::string_view bot_note_opening(BotNoteKind kind) {
  switch (kind) {
    case BotNoteKind::Renamed:
      return "The user renamed you";
    case BotNoteKind::CalledBy:
      return "The user asked to be called";
    case BotNoteKind::InstructionsMoved:
      return "Your instructions moved";
    case BotNoteKind::FolderHas:
      return "Your folder now has";
  }
  return {};
}

void queue_bot_note(std::string folder, BotNoteKind kind, std::string text) {
  const std::string_view opening = bot_note_opening(kind);
  std::lock_guard guard(notes().notices.lock);
  // The kind is not stored but recognised by its opening, so `text` must begin with
  // bot_note_opening(kind) for a later note to replace it. A second Renamed note for "/a/bot/"
  // removes the one queued for "/a/bot" and goes to the end of the list.
  std::erase_if(notes().notices.list, [&](const auto& note) {
    return same_path(note.first, folder) && note.second.starts_with(opening);
  });
  // `folder` may be moved only now, since the predicate above reads it.
  notes().notices.list.emplace_back(std::move(folder), std::move(text));
}

std::string take_folder_notices(std::string_view folder) {
  std::lock_guard guard(notes().notices.lock);
  std::string out;
  auto& list = notes().notices.list;
  for (auto it = list.begin(); it != list.end();) {
    if (!same_path(it->first, folder)) {
      ++it;
      continue;
    }
    out += "[Nolm: " + it->second + "]\n\n";
    // erase returns the next element, so the iterator is advanced by hand only for notes that are
    // skipped.
    it = list.erase(it);
  }
  return out;
}

std::optional<std::string> sent_roster(std::string_view session_id) {
  std::lock_guard guard(notes().sent_rosters.lock);
  auto it = notes().sent_rosters.list.find(session_id);
  if (it == notes().sent_rosters.list.end()) return std::nullopt;
  return it->second;
}

void remember_sent_roster(std::string_view session_id, std::string roster) {
  std::lock_guard guard(notes().sent_rosters.lock);
  notes().sent_rosters.list.insert_or_assign(std::string(session_id), std::move(roster));
}

// "/a/b//" equals "/a/b", but nothing is resolved: "/a/./b" is a different path. "/" trims to an
// empty string.
bool same_path(std::string_view a, std::string_view b) { return trimmed(a) == trimmed(b); }

boost::asio::awaitable<bool> is_bot_folder(std::string folder) {
  auto bot = co_await bot_for_path(std::move(folder));
  co_return bot.has_value();
}

void forget_session_notes_for_tests() {
  forget_chat_openings_for_tests();
  forget_turn_facts_for_tests();
  forget_review_spacing_for_tests();
  // Generic because the lists have different types; each is locked just while it is cleared.
  auto clear = [](auto& guarded) {
    std::lock_guard guard(guarded.lock);
    guarded.list.clear();
  };
  clear(notes().pending);
  clear(notes().kickoffs);
  clear(notes().owed);
  clear(notes().exchanges);
  clear(notes().notices);
  clear(notes().sent_rosters);
}

}  // namespace nolm::bots
