/*
 * Keeps a mutex-guarded list of callbacks and runs a copy of it in the order of registration.
 */
#include "updater/before_exit.h"

#include <mutex>
#include <vector>

namespace nolm::updater {

namespace {

struct BeforeExit {
  std::mutex lock;  // guards callbacks
  std::vector<std::function<void()>> callbacks;
};

BeforeExit& before_exit_list() {
  static auto* list = new BeforeExit();
  return *list;
}

}  // namespace

void updater_before_exit(std::function<void()> callback) {
  BeforeExit& list = before_exit_list();
  std::lock_guard guard(list.lock);
  list.callbacks.push_back(std::move(callback));
}

void run_before_update_exit() noexcept {
  std::vector<std::function<void()>> callbacks;
  {
    BeforeExit& list = before_exit_list();
    std::lock_guard guard(list.lock);
    // Copied so that the callbacks run without the lock: one that registers another does not
    // deadlock, and the new one is not part of this run.
    callbacks = list.callbacks;
  }
  for (auto& callback : callbacks) {
    try {
      callback();
    } catch (...) {
      // The update goes on.
    }
  }
}

}  // namespace nolm::updater
