/*
 * Keeps one process-wide handle behind a mutex and sends tasks and events on through it. Callers
 * take their own shared_ptr under the lock and use it after the lock is released, so a task that
 * runs at once inside `post` can call back into these functions without deadlock.
 */
#include "embedded_browser/main_thread.h"

#include <mutex>

#include <nlohmann/json.hpp>

#include "events/event_sink.h"

namespace nolm::embedded_browser {

namespace {

struct HandleSlot {
  std::mutex lock;
  std::shared_ptr<MainThread> handle;  // guarded by lock
};

HandleSlot& handle_slot() {
  // Allocated once and not freed, so threads still running at process exit find a live mutex.
  static auto* slot = new HandleSlot();
  return *slot;
}

}  // namespace

void store_main_thread_handle(std::shared_ptr<MainThread> handle) {
  auto& slot = handle_slot();
  std::lock_guard guard(slot.lock);
  if (!slot.handle) slot.handle = std::move(handle);
}

std::shared_ptr<MainThread> main_thread_handle() {
  auto& slot = handle_slot();
  std::lock_guard guard(slot.lock);
  return slot.handle;
}

void reset_main_thread_handle_for_tests(std::shared_ptr<MainThread> handle) {
  auto& slot = handle_slot();
  std::lock_guard guard(slot.lock);
  slot.handle = std::move(handle);
}

Result<> post_to_main_thread(std::function<void()> task) {
  auto handle = main_thread_handle();
  if (!handle) return std::unexpected(std::string(kNotInThisBuild));
  return handle->post(std::move(task));
}

void emit_event(std::string_view event, const nlohmann::json& payload) {
  if (main_thread_handle()) events::EventSink::global().emit(event, payload);
}

void emit_event_text(std::string_view event, std::string payload) {
  if (main_thread_handle()) events::EventSink::global().emit_text(event, std::move(payload));
}

}  // namespace nolm::embedded_browser
