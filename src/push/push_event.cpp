/*
 * Turns an agent event into a push payload and puts it on the delivery queue, leaving the exchange
 * with the push service to that queue. Once a test has switched recording on, each hand-over is
 * first copied into a bounded list that the test can read back.
 */
#include "push/push_event.h"

#include <atomic>
#include <deque>
#include <mutex>

#include "json/codec.h"
#include "push/delivery.h"
#include "push/push_texts.h"

namespace nolm::push {

namespace {
std::atomic<bool> keeping{false};
// Never destroyed: turns still ending on the runtime's threads push during exit.
std::mutex& captures_lock() {
  static auto* m = new std::mutex();
  return *m;
}
// When the list grows past this, its oldest entry goes: the 4097th hand-over drops the first.
constexpr size_t kKeptPushes = 4096;
std::deque<PushedEvent>& captures() {
  static auto* list = new std::deque<PushedEvent>();  // guarded by captures_lock()
  return *list;
}
}  // namespace

void push_agent_event(std::string_view session_id, const records::AgentEventPayload& payload,
                      std::optional<std::string_view> final_text) noexcept {
  // The function is noexcept, so an exception leaving it, from a failed allocation for example,
  // would end the whole process.
  try {
    if (keeping.load(std::memory_order_acquire)) {
      std::lock_guard guard(captures_lock());
      auto& list = captures();
      std::optional<std::string> text;
      if (final_text) text.emplace(*final_text);
      list.push_back({std::string(session_id),
                      std::string(json::Codec<records::AgentEventPayload>::tag_of(payload)),
                      std::move(text)});
      if (list.size() > kKeptPushes) list.pop_front();
    }
    auto built = push_payload(payload, final_text);
    if (built) push_queue().enqueue(std::string(session_id), std::move(*built));
  } catch (...) {
  }
}

void keep_pushes_for_tests() { keeping.store(true, std::memory_order_release); }

std::vector<PushedEvent> pushed_events_for_tests() {
  std::lock_guard guard(captures_lock());
  return {captures().begin(), captures().end()};
}

}  // namespace nolm::push
