/*
 * Keeps a process-wide, locked list of requested continues, which spawn_auto_continue fills and
 * the test helpers read and clear, and offers a case-blind text search. No timer is started here
 * and the event sinks are not used.
 */
#include "stalls/auto_continue.h"

#include <mutex>

#include "base/unicode.h"

namespace nolm::stalls {

namespace {

struct Noted {
  std::mutex lock;
  std::vector<ScheduledContinue> continues;  // guarded by lock
};

Noted& noted() {
  static auto* n = new Noted;
  return *n;
}

}  // namespace

void spawn_auto_continue(std::string session_id, std::string continue_at, events::EventSink&) {
  std::lock_guard guard(noted().lock);
  noted().continues.push_back({std::move(session_id), std::move(continue_at)});
}

void generate_title(std::string, records::HarnessKind, std::string, std::string,
                    events::EventSink&) {}

std::vector<ScheduledContinue> scheduled_continues_for_tests() {
  std::lock_guard guard(noted().lock);
  // The copy is made while the guard is still held, so the caller can read it without the lock.
  return noted().continues;
}

void forget_stalls_for_tests() {
  std::lock_guard guard(noted().lock);
  noted().continues.clear();
}

bool text_mentions_any(std::string_view text, std::span<const std::string_view> patterns) {
  if (patterns.empty()) return false;
  // Only the text is lowered, so a pattern with a capital letter can never match.
  const std::string lower = to_lower_unicode(text);
  for (auto pattern : patterns) {
    if (lower.find(pattern) != std::string::npos) return true;
  }
  return false;
}

}  // namespace nolm::stalls
