#include "stalls/auto_continue.h"

#include <mutex>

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
  return noted().continues;
}

void forget_stalls_for_tests() {
  std::lock_guard guard(noted().lock);
  noted().continues.clear();
}

}  // namespace nolm::stalls
