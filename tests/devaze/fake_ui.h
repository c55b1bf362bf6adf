#pragma once
// A fake UI thread for the root model: timers and posted calls run when the
// test says, each timer with the delay it was started with.

#include <chrono>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "main/model.h"

namespace nolm::devaze {

struct FakeUi {
  using ms = std::chrono::milliseconds;
  std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> timers;
  std::mutex posted_mutex;
  std::vector<std::function<void()>> posted;
  int quits = 0;
  int redraws = 0;
  Host host() {
    return Host{[this](std::chrono::milliseconds d, std::function<void()> f) {
                  timers.emplace_back(d, std::move(f));
                },
                [this](std::function<void()> f) {
                  std::lock_guard lock(posted_mutex);
                  posted.push_back(std::move(f));
                },
                [this] { ++quits; }, [this] { ++redraws; }};
  }
  void run_posted() {
    std::vector<std::function<void()>> due;
    {
      std::lock_guard lock(posted_mutex);
      due.swap(posted);
    }
    for (auto& f : due) f();
  }
  // Runs the timers due now (each may start another).
  size_t run_timers() {
    auto due = std::move(timers);
    timers.clear();
    for (auto& [d, f] : due) f();
    return due.size();
  }
};

// Runs the timers started with exactly this delay, leaving the others.
inline size_t run_timers_of(FakeUi& ui, std::chrono::milliseconds delay) {
  std::vector<std::function<void()>> due;
  std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> rest;
  for (auto& t : ui.timers) {
    if (t.first == delay) {
      due.push_back(std::move(t.second));
    } else {
      rest.push_back(std::move(t));
    }
  }
  ui.timers = std::move(rest);
  for (auto& f : due) f();
  return due.size();
}

}  // namespace nolm::devaze
