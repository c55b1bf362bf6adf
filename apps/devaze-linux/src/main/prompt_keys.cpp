/*
 * Keeps callbacks under one mutex but runs copies of them after releasing it, so a handler or
 * watcher can use the slot again without deadlock. Each fill or empty raises the generation, which
 * reveals a swap between two states that both read as filled.
 */
#include "main/prompt_keys.h"

namespace nolm::devaze {

void PromptKeySlot::set_prompt_key_handler(std::function<void(bool)> handler) {
  std::function<void()> watcher;
  {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
    ++generation_;
    watcher = watcher_;
  }
  if (watcher) watcher();
}

void PromptKeySlot::clear_prompt_key_handler() {
  std::function<void()> watcher;
  {
    std::lock_guard lock(mutex_);
    handler_ = nullptr;
    ++generation_;
    watcher = watcher_;
  }
  if (watcher) watcher();
}

std::pair<bool, uint64_t> PromptKeySlot::state() {
  std::lock_guard lock(mutex_);
  return {bool(handler_), generation_};
}

void PromptKeySlot::set_watcher(std::function<void()> watcher) {
  std::lock_guard lock(mutex_);
  watcher_ = std::move(watcher);
}

bool PromptKeySlot::call(bool enter) {
  std::function<void(bool)> handler;
  {
    std::lock_guard lock(mutex_);
    // A clear during the call doesn't stop this copy.
    handler = handler_;
  }
  if (!handler) return false;
  handler(enter);
  return true;
}

}  // namespace nolm::devaze
