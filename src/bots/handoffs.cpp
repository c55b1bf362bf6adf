#include "bots/handoffs.h"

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

void queue_handoff(std::string session_id, std::string text) {
  Handoffs& h = handoffs();
  std::lock_guard lock(h.mutex);
  h.pending.emplace_back(std::move(session_id), std::move(text));
}

std::optional<std::string> take_handoff(std::string_view session_id) {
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

}  // namespace nolm::bots
