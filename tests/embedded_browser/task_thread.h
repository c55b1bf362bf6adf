#pragma once
// The app's main thread as the embedded browser sees it: one thread running
// posted tasks in order, a task posted from it run at once. Shared by the
// tests and benchmarks on Debian's Chromium.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "embedded_browser/main_thread.h"

namespace nolm::embedded_browser::testing_support {

class TaskThread : public MainThread {
 public:
  TaskThread() : thread_([this] { run(); }) {}
  ~TaskThread() override {
    {
      std::lock_guard guard(lock_);
      done_ = true;
    }
    ready_.notify_all();
    thread_.join();
  }
  Result<> post(std::function<void()> task) override {
    if (std::this_thread::get_id() == thread_.get_id()) {
      task();
      return {};
    }
    std::lock_guard guard(lock_);
    if (done_) return std::unexpected(std::string("the event loop has ended"));
    tasks_.push_back(std::move(task));
    ready_.notify_all();
    return {};
  }

 private:
  void run() {
    std::unique_lock lock(lock_);
    for (;;) {
      ready_.wait(lock, [&] { return done_ || !tasks_.empty(); });
      if (tasks_.empty()) return;
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
  }
  std::mutex lock_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace nolm::embedded_browser::testing_support
