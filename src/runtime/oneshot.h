#pragma once
// A one-shot slot: the sender stores one value, the receiver awaits it. A
// sender destroyed without sending wakes the receiver with "channel closed".

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/result.h"

namespace nolm::runtime {

namespace asio = boost::asio;

namespace detail {

class Waiter;

// The part of the shared state that does not depend on the value's type.
class OneshotCore {
 public:
  OneshotCore();
  ~OneshotCore();

  std::mutex lock;  // guards the flags below and the value of OneshotState
  bool sent = false;
  bool sender_gone = false;
  bool receiver_gone = false;

  // Returns once a value was sent or the sender is gone.
  asio::awaitable<void> settled();
  // Wakes the receiver if it waits; called after a change, without `lock`.
  void wake_receiver();

 private:
  std::unique_ptr<Waiter> waiter_;  // guarded by lock
};

template <class T>
struct OneshotState : OneshotCore {
  std::optional<T> value;
};

}  // namespace detail

template <class T>
class OneshotSender;
template <class T>
class OneshotReceiver;
template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot();

template <class T>
class OneshotSender {
 public:
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotSender() { drop(); }

  // Stores the value and wakes the receiver. False when the receiver is gone
  // or a value was sent before.
  bool send(T value) {
    auto state = std::move(state_);
    if (!state) return false;
    {
      std::lock_guard lock(state->lock);
      if (state->receiver_gone) return false;
      state->value.emplace(std::move(value));
      state->sent = true;
    }
    state->wake_receiver();
    return true;
  }

  // True once the receiver is gone (or this sender has sent).
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->lock);
    return state_->receiver_gone;
  }

 private:
  friend std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot<T>();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state)
      : state_(std::move(state)) {}

  void drop() {
    auto state = std::move(state_);
    if (!state) return;
    {
      std::lock_guard lock(state->lock);
      state->sender_gone = true;
    }
    state->wake_receiver();
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotReceiver() { drop(); }

  // The sent value, or "channel closed" when the sender went away without
  // sending (or the value was already taken). One recv() at a time.
  asio::awaitable<Result<T>> recv() {
    auto state = state_;
    if (!state) co_return std::unexpected(std::string("channel closed"));
    co_await state->settled();
    std::optional<T> taken;
    {
      std::lock_guard lock(state->lock);
      taken.swap(state->value);
    }
    if (!taken) co_return std::unexpected(std::string("channel closed"));
    co_return std::move(*taken);
  }

 private:
  friend std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot<T>();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state)
      : state_(std::move(state)) {}

  void drop() {
    auto state = std::move(state_);
    if (!state) return;
    std::lock_guard lock(state->lock);
    state->receiver_gone = true;
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace nolm::runtime
