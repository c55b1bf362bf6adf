#include "bots/handoffs.h"

#include "bots/session_notes.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

namespace nolm::bots {

namespace {

struct Handoffs {
  std::mutex mutex;                                          // guards `pending`
  std::vector<std::pair<std::string, std::string>> pending;  // session id, text
};

Handoffs& handoffs() {
  static auto* h = new Handoffs();
  return *h;
}

}  // namespace

void add_handoff_piece(std::string session_id, std::string text) {
  Handoffs& h = handoffs();
  std::lock_guard lock(h.mutex);
  h.pending.emplace_back(std::move(session_id), std::move(text));
}

void file_handoff_piece(std::string session_id, std::string text) {
  Handoffs& h = handoffs();
  std::lock_guard lock(h.mutex);
  std::erase_if(h.pending, [&](const std::pair<std::string, std::string>& piece) {
    return piece.first == session_id;
  });
  h.pending.emplace_back(std::move(session_id), std::move(text));
}

bool handoff_piece_pending(std::string_view session_id) {
  Handoffs& h = handoffs();
  // The filed-notes lock first, then the pending notes'.
  std::lock_guard lock(h.mutex);
  for (auto it = h.pending.rbegin(); it != h.pending.rend(); ++it) {
    if (it->first == session_id) return pending_note_contains(session_id, it->second);
  }
  return false;
}

std::optional<std::string> take_handoff_piece(std::string_view session_id) {
  Handoffs& h = handoffs();
  std::lock_guard lock(h.mutex);
  for (auto it = h.pending.begin(); it != h.pending.end(); ++it) {
    if (it->first != session_id) continue;
    std::string text = std::move(it->second);
    h.pending.erase(it);
    return text;
  }
  return std::nullopt;
}

void withdraw_hand_over(std::string_view session_id) {
  Handoffs& h = handoffs();
  // Held while the note is cut, so no piece is added or the note taken
  // between the two: the pieces' lock first, then the pending notes'.
  std::lock_guard lock(h.mutex);
  std::erase_if(h.pending, [&](const std::pair<std::string, std::string>& piece) {
    if (piece.first != session_id) return false;
    cut_from_pending_note(session_id, piece.second);
    return true;
  });
}

}  // namespace nolm::bots
