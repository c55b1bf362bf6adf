#pragma once
// Wakes waiting coroutines. notify_one() with nobody waiting stores one
// permit, which the next notified() takes at once; notify_all() wakes the
// current waiters only and stores nothing.

#include <boost/asio/awaitable.hpp>
#include <memory>

namespace nolm::runtime {

namespace asio = boost::asio;

class Notify {
 public:
  Notify();
  ~Notify();
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  // Wakes the longest waiter, or stores the permit (at most one) when none.
  void notify_one();
  // Wakes every coroutine waiting now.
  void notify_all();
  // Returns at once when a permit is stored (taking it), else waits.
  asio::awaitable<void> notified();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace nolm::runtime
