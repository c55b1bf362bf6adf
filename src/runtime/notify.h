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

// A flag that one task holds up while it works (a ping on its way) and
// others wait to see down. Its users share one executor; the hold drops it
// however the work ends, an exception or a cancellation included, so no
// waiter is left behind.
class BusyFlag {
 public:
  class [[nodiscard]] Hold {
   public:
    explicit Hold(BusyFlag& flag) : flag_(flag) { flag_.busy_ = true; }
    ~Hold() {
      flag_.busy_ = false;
      flag_.done_.notify_all();
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    BusyFlag& flag_;
  };

  // Returns once the flag is down.
  asio::awaitable<void> idle();

 private:
  bool busy_ = false;
  Notify done_;
};

}  // namespace nolm::runtime
