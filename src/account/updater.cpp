/*
 * One process-wide list of callbacks sits behind a mutex; registration appends to it, and the run
 * works from a copy.
 */
#include "account/updater.h"

#include <mutex>
#include <vector>

namespace nolm::account {

namespace {

struct BeforeExit {
  std::mutex lock;  // guards callbacks
  std::vector<std::function<void()>> callbacks;
};

BeforeExit& before_exit() {
  // Allocated once and not deleted, so the list stays usable during static destruction.
  static auto* list = new BeforeExit();
  return *list;
}

}  // namespace

void updater_before_exit(std::function<void()> callback) {
  BeforeExit& list = before_exit();
  std::lock_guard guard(list.lock);
  list.callbacks.push_back(std::move(callback));
}

void run_before_update_exit() noexcept {
  std::vector<std::function<void()>> callbacks;
  {
    BeforeExit& list = before_exit();
    std::lock_guard guard(list.lock);
    // Calling the copies with the lock released lets a callback register another without deadlock;
    // that one misses this run.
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

boost::asio::awaitable<Result<>> check_for_update(std::string) {
  co_return std::unexpected(std::string("update checks are not available in this build yet."));
}

}  // namespace nolm::account
