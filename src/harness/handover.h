#pragma once
// What an agent's start hands its output loop once, when the agent's side is
// open (Codex's thread, fx's session, Grok's agent): the loop only looks at
// it between lines, never waits on it. A start that gives up closes it, so
// the loop knows that nothing will come.

#include <mutex>
#include <optional>
#include <utility>

namespace nolm::harness {

template <class T>
class Handover {
 public:
  void give(T value) {
    std::lock_guard guard(lock_);
    if (!closed_) value_ = std::move(value);
  }
  void close() {
    std::lock_guard guard(lock_);
    if (!value_) closed_ = true;
  }
  enum class State { Waiting, Given, Closed };
  State poll(std::optional<T>& out) {
    std::lock_guard guard(lock_);
    if (value_) {
      out = value_;
      return State::Given;
    }
    return closed_ ? State::Closed : State::Waiting;
  }

 private:
  std::mutex lock_;
  std::optional<T> value_;  // guarded by lock_
  bool closed_ = false;     // guarded by lock_
};

}  // namespace nolm::harness
