// Runs the runtime's primitives through their racing interleavings for a
// given time: locks taken and released across threads, waits given up by
// cancellation, notifies racing a waiter, oneshots sent, dropped and given up
// at once, blocking jobs racing a shutdown, cancellations handed to tasks on
// other executors as they end, and primitives and runtimes
// destroyed while coroutines park on them. A lost wake-up shows as a round
// that does not end (the watchdog names it and the program fails); a use
// after free or a data race shows under the sanitizer builds.
//
//   runtime_stress [--seconds N] [--only NAME]

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "runtime/async_mutex.h"
#include "runtime/blocking.h"
#include "runtime/notify.h"
#include "runtime/on_strand.h"
#include "runtime/oneshot.h"
#include "runtime/queue.h"
#include "runtime/runtime.h"
#include "runtime/watch.h"

namespace nolm::runtime {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// A round that takes longer than this has lost a wake-up: every round ends in
// well under a second on an idle machine.
constexpr auto kRoundLimit = 60s;

std::atomic<bool> failed = false;

void fail(std::string_view scenario, std::string_view what) {
  std::fprintf(stderr, "runtime_stress: %.*s: %.*s\n", int(scenario.size()), scenario.data(),
               int(what.size()), what.data());
  failed = true;
}

// Counts the tasks of a round still running; the main thread waits for zero.
class Pending {
 public:
  void add(int n = 1) {
    std::lock_guard lock(lock_);
    count_ += n;
  }
  void done() {
    std::lock_guard lock(lock_);
    if (--count_ == 0) zero_.notify_all();
  }
  bool wait(std::chrono::steady_clock::duration limit) {
    std::unique_lock lock(lock_);
    return zero_.wait_for(lock, limit, [this] { return count_ == 0; });
  }

 private:
  std::mutex lock_;
  std::condition_variable zero_;
  int count_ = 0;
};

// Marks a coroutine frame alive; a frame that is never freed leaves a count.
struct Alive {
  explicit Alive(std::atomic<int>& count) : count(&count) { ++count; }
  Alive(const Alive&) = delete;
  ~Alive() { --*count; }
  std::atomic<int>* count;
};

// Ends the process when a round hangs, naming it: a hung round cannot be
// unwound (its tasks hold references to the round's state).
void wait_round(Pending& pending, std::string_view scenario) {
  if (pending.wait(kRoundLimit)) return;
  fail(scenario, "a round did not end: a wake-up was lost");
  std::_Exit(2);
}

unsigned seed() {
  static std::atomic<unsigned> next = 1;
  return next.fetch_add(1);
}

asio::awaitable<void> yield() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// Tasks on the shared threads, on loops and on strands take one mutex, some
// by try_lock, some holding it across a suspension; one at a time is inside.
void mutex_exclusion(Runtime& runtime) {
  constexpr int kTasks = 48;
  constexpr int kTurns = 40;
  AsyncMutex mutex;
  std::atomic<int> inside = 0;
  long counter = 0;  // guarded by mutex; a data race here is what TSan sees
  Pending pending;
  pending.add(kTasks);
  for (int t = 0; t < kTasks; ++t) {
    asio::any_io_executor executor =
        t % 3 == 0   ? runtime.loop_executor()
        : t % 3 == 1 ? asio::any_io_executor(asio::make_strand(runtime.executor()))
                     : runtime.executor();
    asio::co_spawn(
        executor,
        [&, t]() -> asio::awaitable<void> {
          std::minstd_rand random(seed());
          for (int i = 0; i < kTurns; ++i) {
            std::optional<AsyncMutex::Guard> guard;
            if ((i + t) % 5 == 0) guard = mutex.try_lock();
            if (!guard) guard.emplace(co_await mutex.lock());
            if (inside.fetch_add(1) != 0) fail("mutex_exclusion", "two holders at once");
            ++counter;
            if (random() % 4 == 0) co_await yield();
            inside.fetch_sub(1);
            if (random() % 2 == 0) {
              guard->unlock();
            } else {
              guard.reset();
            }
            if (random() % 3 == 0) co_await yield();
          }
          pending.done();
        },
        asio::detached);
  }
  wait_round(pending, "mutex_exclusion");
  if (counter != long(kTasks) * kTurns) fail("mutex_exclusion", "a locked increment was lost");
  if (!mutex.try_lock())
    fail("mutex_exclusion", "the mutex stayed held after every guard was gone");
}

// Waits for the lock given up two ways: raced against a short timer (the
// loser's lock still arrives and is dropped) and cancelled by a signal while
// parked (the task ends at its next wait, dropping its guard on the way).
void mutex_given_up(Runtime& runtime) {
  constexpr int kTasks = 32;
  AsyncMutex mutex;
  std::atomic<int> inside = 0;
  Pending pending;
  pending.add(2 * kTasks + 1);
  auto holder_strand = asio::make_strand(runtime.executor());
  // A holder that keeps taking the lock briefly, so waits do park.
  asio::co_spawn(
      holder_strand,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 200; ++i) {
          auto guard = co_await mutex.lock();
          if (inside.fetch_add(1) != 0) fail("mutex_given_up", "two holders at once");
          co_await yield();
          inside.fetch_sub(1);
        }
        pending.done();
      },
      asio::detached);
  for (int t = 0; t < kTasks; ++t) {
    // On the shared threads: on_strand keeps the two branches of `||`, which
    // cancel each other, from running at once.
    asio::co_spawn(
        runtime.executor(),
        [&, t]() -> asio::awaitable<void> {
          asio::steady_timer timer(co_await asio::this_coro::executor,
                                   std::chrono::microseconds(t * 7));
          {
            // The won lock's guard is gone before the round may end.
            auto won = co_await on_strand(mutex.lock() || timer.async_wait(asio::use_awaitable));
            if (won.index() == 0) {
              if (inside.fetch_add(1) != 0) fail("mutex_given_up", "two holders at once");
              inside.fetch_sub(1);
            }
          }
          pending.done();
        },
        asio::detached);
  }
  std::vector<std::unique_ptr<asio::cancellation_signal>> signals;
  std::vector<asio::strand<asio::any_io_executor>> strands;
  for (int t = 0; t < kTasks; ++t) {
    signals.push_back(std::make_unique<asio::cancellation_signal>());
    strands.push_back(asio::make_strand(runtime.executor()));
    asio::co_spawn(
        strands.back(),
        [&]() -> asio::awaitable<void> {
          for (;;) {
            auto guard = co_await mutex.lock();
            if (inside.fetch_add(1) != 0) fail("mutex_given_up", "two holders at once");
            inside.fetch_sub(1);
            guard.unlock();
            co_await yield();  // throws once cancelled
          }
        },
        asio::bind_cancellation_slot(signals.back()->slot(),
                                     [&](std::exception_ptr) { pending.done(); }));
  }
  // A signal is emitted on its task's strand: signals are not thread-safe.
  for (int t = 0; t < kTasks; ++t) {
    std::this_thread::sleep_for(std::chrono::microseconds(50));
    asio::post(strands[t], [&, t] { signals[t]->emit(asio::cancellation_type::terminal); });
  }
  wait_round(pending, "mutex_given_up");
  if (!mutex.try_lock()) fail("mutex_given_up", "a given-up wait kept the lock");
}

// Two tasks hand a turn back and forth through two notifies, one on a loop
// and one on the shared threads, while a plain thread notifies beside them;
// a wake-up lost between a waiter's check and its park stops the exchange.
void notify_ping_pong(Runtime& runtime) {
  constexpr int kTurns = 400;
  Notify ping;
  Notify pong;
  std::atomic<bool> stop_noise = false;
  Notify noise;
  Pending pending;
  pending.add(3);
  asio::co_spawn(
      runtime.loop_executor(),
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < kTurns; ++i) {
          ping.notify_one();
          co_await pong.notified();
        }
        pending.done();
      },
      asio::detached);
  asio::co_spawn(
      runtime.executor(),
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < kTurns; ++i) {
          co_await ping.notified();
          pong.notify_one();
        }
        pending.done();
      },
      asio::detached);
  // A waiter woken by notify_all and notify_one from another thread.
  asio::co_spawn(
      runtime.executor(),
      [&]() -> asio::awaitable<void> {
        while (!stop_noise) co_await noise.notified();
        pending.done();
      },
      asio::detached);
  std::thread noisy([&] {
    for (int i = 0; !stop_noise; ++i) {
      if (i % 2) {
        noise.notify_all();
      } else {
        noise.notify_one();
      }
      std::this_thread::yield();
    }
  });
  // The noise runs beside the exchange for a while, then stops and wakes its
  // waiter once more.
  auto stopper = std::thread([&] {
    std::this_thread::sleep_for(20ms);
    stop_noise = true;
    noise.notify_one();
  });
  wait_round(pending, "notify_ping_pong");
  stopper.join();
  noisy.join();
}

// Many waiters on one notify woken by notify_all from another thread while
// more keep arriving; each round of waiters must all wake.
void notify_all_racing_arrivals(Runtime& runtime) {
  constexpr int kWaiters = 64;
  Notify notify;
  std::atomic<int> woken = 0;
  Pending pending;
  pending.add(kWaiters);
  for (int i = 0; i < kWaiters; ++i) {
    asio::co_spawn(
        i % 2 ? runtime.loop_executor() : runtime.executor(),
        [&]() -> asio::awaitable<void> {
          co_await notify.notified();
          ++woken;
          pending.done();
        },
        asio::detached);
  }
  // notify_all wakes only those waiting now; keep calling until all woke, with
  // notify_one beside it storing a permit for one that had not parked yet.
  while (woken < kWaiters) {
    notify.notify_all();
    notify.notify_one();
    std::this_thread::yield();
  }
  wait_round(pending, "notify_all_racing_arrivals");
}

// Oneshots whose sender sends or drops on a plain thread while the receiver
// parks, and whose receiver may be gone first: a value sent to a receiver
// that waits arrives, a drop wakes it with "channel closed", and a send
// reports whether anyone could take it.
void oneshot_races(Runtime& runtime) {
  constexpr int kPairs = 64;
  Pending pending;
  pending.add(kPairs);
  std::vector<OneshotSender<std::unique_ptr<int>>> senders;
  std::vector<std::unique_ptr<std::atomic<int>>> outcome;  // 0 unknown, 1 value, 2 closed
  for (int i = 0; i < kPairs; ++i) {
    auto [sender, receiver] = make_oneshot<std::unique_ptr<int>>();
    senders.push_back(std::move(sender));
    outcome.push_back(std::make_unique<std::atomic<int>>(0));
    const bool receiver_leaves = i % 4 == 3;
    asio::co_spawn(
        i % 2 ? runtime.loop_executor() : runtime.executor(),
        // co_spawn keeps the lambda (and the receiver in it) for the task's life.
        [&, i, receiver_leaves, r = std::move(receiver)]() mutable -> asio::awaitable<void> {
          if (receiver_leaves) {
            auto gone = std::move(r);
          } else {
            auto got = co_await r.recv();
            if (got && (!*got || **got != i)) fail("oneshot_races", "a wrong value arrived");
            if (!got && got.error() != "channel closed") fail("oneshot_races", "an unknown error");
            *outcome[i] = got ? 1 : 2;
          }
          pending.done();
        },
        asio::detached);
  }
  std::vector<int> sent(kPairs, -1);
  std::thread sending([&] {
    for (int i = 0; i < kPairs; ++i) {
      if (i % 3 == 0) {
        auto gone = std::move(senders[i]);
      } else {
        sent[i] = senders[i].send(std::make_unique<int>(i)) ? 1 : 0;
      }
    }
  });
  sending.join();
  wait_round(pending, "oneshot_races");
  for (int i = 0; i < kPairs; ++i) {
    if (i % 4 == 3) continue;
    if (i % 3 == 0 && *outcome[i] != 2) fail("oneshot_races", "a dropped sender did not close");
    if (i % 3 != 0 && sent[i] == 1 && *outcome[i] != 1)
      fail("oneshot_races", "a sent value was lost");
    if (i % 3 != 0 && sent[i] == 0) fail("oneshot_races", "a send to a waiting receiver failed");
  }
}

// Callers of a small pool whose threads end when idle for a moment, so
// threads end and start while jobs arrive; some rounds shut the pool down
// while jobs are queued. Every caller resumes, with its result or the
// failure.
void blocking_pool(Runtime& runtime, bool shut_down) {
  constexpr int kCallers = 48;
  auto pool = std::make_unique<BlockingPool>(3, 1ms);
  std::atomic<int> ran = 0;
  std::atomic<int> answered = 0;
  Pending pending;
  pending.add(kCallers);
  for (int i = 0; i < kCallers; ++i) {
    asio::co_spawn(
        i % 2 ? runtime.loop_executor() : runtime.executor(),
        [&, i]() -> asio::awaitable<void> {
          if (i % 5 == 0) co_await sleep_for(std::chrono::microseconds(300));
          auto job = [&ran, i] {
            ++ran;
            if (i % 7 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
            return i;
          };
          auto got = co_await spawn_blocking(*pool, std::move(job));
          if (got && *got != i) fail("blocking_pool", "a job answered another's value");
          if (got) ++answered;
          pending.done();
        },
        asio::detached);
  }
  if (shut_down) {
    std::this_thread::sleep_for(std::chrono::microseconds(100));
    pool->shutdown();
  }
  wait_round(pending, "blocking_pool");
  if (!shut_down && answered != kCallers) fail("blocking_pool", "a job failed without a shutdown");
  if (answered > ran) fail("blocking_pool", "a job answered without running");
  pool.reset();
}

// Producers on loops and on the shared threads push into a small bounded queue
// (so pushes park) while consumers take: one by pop, the others by ready()
// raced against a timer that gives the wait up, then try_pop (pop itself is
// never raced: a pop given up after it took an item loses the item), and a
// plain thread takes beside them. Every item comes out exactly once.
void queue_races(Runtime& runtime) {
  constexpr int kProducers = 4;
  constexpr int kItems = 300;
  constexpr long kTotal = long{kProducers} * kItems;
  Queue<std::unique_ptr<long>> queue(4);
  std::atomic<long> sum = 0;
  std::atomic<long> taken = 0;
  Pending pending;
  pending.add(kProducers + 4);
  for (int p = 0; p < kProducers; ++p) {
    asio::co_spawn(
        p % 2 ? runtime.loop_executor() : runtime.executor(),
        [&, p]() -> asio::awaitable<void> {
          for (long i = 0; i < kItems; ++i) {
            if (!co_await queue.push(std::make_unique<long>(p * kItems + i + 1)))
              fail("queue_races", "a push into an open queue failed");
          }
          pending.done();
        },
        asio::detached);
  }
  auto take = [&](std::unique_ptr<long> item) {
    sum += *item;
    ++taken;
  };
  for (int c = 0; c < 4; ++c) {
    asio::co_spawn(
        c % 2 ? runtime.loop_executor() : runtime.executor(),
        [&, c]() -> asio::awaitable<void> {
          while (taken < kTotal) {
            if (c == 0) {
              // Woken for the last item by the closing push only if nobody else took it.
              asio::steady_timer timer(co_await asio::this_coro::executor, 5ms);
              auto won = co_await on_strand(queue.ready() || timer.async_wait(asio::use_awaitable));
              (void)won;
              if (auto item = queue.try_pop()) take(std::move(*item));
            } else if (c == 1) {
              auto item = co_await queue.pop();
              if (item) take(std::move(*item));
              if (taken >= kTotal) break;
            } else {
              asio::steady_timer timer(co_await asio::this_coro::executor,
                                       std::chrono::microseconds(20 + c * 30));
              auto won =
                  co_await on_strand(queue.ready() || timer.async_wait(asio::use_awaitable));
              (void)won;
              if (auto item = queue.try_pop()) take(std::move(*item));
            }
          }
          pending.done();
        },
        asio::detached);
  }
  std::thread plain([&] {
    while (taken < kTotal) {
      if (auto item = queue.try_pop()) take(std::move(*item));
      std::this_thread::yield();
    }
    queue.close();  // ends the pop of the consumer that waits without a timer
  });
  wait_round(pending, "queue_races");
  plain.join();
  if (taken != kTotal || sum != kTotal * (kTotal + 1) / 2)
    fail("queue_races", "an item was lost or came out twice");
}

// Pushers parked on a full queue, poppers and ready() waiters parked on an
// empty one, and watchers parked on a watch, while a plain thread sets the
// watch and then closes all three: every wait ends, and a watcher's last look
// holds the last value set.
void queue_close_while_parked(Runtime& runtime) {
  constexpr int kWaiters = 16;
  Queue<int> full(1);
  Queue<int> empty;
  Watch<int> watch(0);
  (void)full.try_push(0);
  Pending pending;
  pending.add(4 * kWaiters);
  for (int i = 0; i < kWaiters; ++i) {
    auto executor = i % 2 ? runtime.loop_executor() : runtime.executor();
    asio::co_spawn(
        executor,
        [&]() -> asio::awaitable<void> {
          if (co_await full.push(1)) fail("queue_close_while_parked", "pushed into a full queue");
          pending.done();
        },
        asio::detached);
    asio::co_spawn(
        executor,
        [&]() -> asio::awaitable<void> {
          while (co_await empty.pop()) {
          }
          pending.done();
        },
        asio::detached);
    asio::co_spawn(
        executor,
        [&]() -> asio::awaitable<void> {
          while (!empty.closed()) co_await empty.ready();
          pending.done();
        },
        asio::detached);
    asio::co_spawn(
        executor,
        [&]() -> asio::awaitable<void> {
          auto [value, seen] = watch.get();
          while (co_await watch.changed(seen)) std::tie(value, seen) = watch.get();
          if (value != 100) fail("queue_close_while_parked", "a watcher missed the last value");
          pending.done();
        },
        asio::detached);
  }
  std::thread closer([&] {
    for (int v = 1; v <= 100; ++v) {
      watch.set(v);
      (void)empty.try_push(v);
      std::this_thread::yield();
    }
    full.close();
    empty.close();
    watch.close();
  });
  wait_round(pending, "queue_close_while_parked");
  closer.join();
}

// Callers on strands run short tasks on other strands through await_on while
// their own cancellation comes at any moment: before a task starts, while it
// parks on a timer, and just as it ends, with the caller already on to its
// next wait. A cancellation that missed a parked task hangs the round; one
// handed to a task that had ended writes into freed memory.
void handed_cancellation(Runtime& runtime) {
  constexpr int kCallers = 48;
  Pending pending;
  pending.add(kCallers);
  std::vector<std::unique_ptr<asio::cancellation_signal>> signals;
  std::vector<asio::strand<asio::any_io_executor>> strands;
  for (int t = 0; t < kCallers; ++t) {
    signals.push_back(std::make_unique<asio::cancellation_signal>());
    strands.push_back(asio::make_strand(runtime.executor()));
    auto elsewhere = t % 2 == 0 ? asio::any_io_executor(asio::make_strand(runtime.executor()))
                                : runtime.loop_executor();
    asio::co_spawn(
        strands.back(),
        [elsewhere, t]() -> asio::awaitable<void> {
          for (int i = 0;; ++i) {
            auto park = std::chrono::microseconds((t + i) % 4 == 0 ? 50000 : (t * 13 + i) % 40);
            int got = co_await await_on(
                elsewhere, [](std::chrono::microseconds park) -> asio::awaitable<int> {
                  co_await sleep_for(park);
                  co_return 1;
                }(park));
            if (got != 1) fail("handed_cancellation", "a task's value was lost");
            co_await yield();  // throws once cancelled
          }
        },
        asio::bind_cancellation_slot(signals.back()->slot(),
                                     [&](std::exception_ptr) { pending.done(); }));
  }
  std::minstd_rand random(seed());
  for (int t = 0; t < kCallers; ++t) {
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 300));
    asio::post(strands[t], [&, t] { signals[t]->emit(asio::cancellation_type::terminal); });
  }
  wait_round(pending, "handed_cancellation");
}

// A runtime that stops while coroutines park on a mutex, a notify, a oneshot,
// a timer and a blocking job; the primitives go first (their documented
// order), then the runtime. Every parked frame is freed.
void teardown_while_parked() {
  std::atomic<int> alive = 0;
  {
    auto runtime = std::make_unique<Runtime>(Runtime::Options{.threads = 3});
    auto mutex = std::make_unique<AsyncMutex>();
    auto notify = std::make_unique<Notify>();
    auto pool = std::make_unique<BlockingPool>(2, 1ms);
    auto [sender, receiver] = make_oneshot<int>();
    std::optional<AsyncMutex::Guard> holder = mutex->try_lock();
    std::atomic<int> parked = 0;
    constexpr int kEach = 8;
    for (int i = 0; i < kEach; ++i) {
      runtime->spawn(
          [](AsyncMutex& m, std::atomic<int>& a, std::atomic<int>& p) -> asio::awaitable<void> {
            Alive mark(a);
            ++p;
            auto guard = co_await m.lock();
            co_await sleep_for(1h);
          }(*mutex, alive, parked));
      runtime->spawn(
          [](Notify& n, std::atomic<int>& a, std::atomic<int>& p) -> asio::awaitable<void> {
            Alive mark(a);
            ++p;
            co_await n.notified();
            co_await sleep_for(1h);
          }(*notify, alive, parked));
      asio::co_spawn(
          runtime->loop_executor(),
          [](BlockingPool& pool, std::atomic<int>& a,
             std::atomic<int>& p) -> asio::awaitable<void> {
            Alive mark(a);
            ++p;
            (void)co_await spawn_blocking(pool, [] { std::this_thread::sleep_for(100us); });
            co_await sleep_for(1h);
          }(*pool, alive, parked),
          asio::detached);
    }
    runtime->spawn([](OneshotReceiver<int> r, std::atomic<int>& a,
                      std::atomic<int>& p) -> asio::awaitable<void> {
      Alive mark(a);
      ++p;
      (void)co_await r.recv();
      co_await sleep_for(1h);
    }(std::move(receiver), alive, parked));
    while (parked < 3 * kEach + 1) std::this_thread::yield();
    // Some wake-ups race the stop.
    notify->notify_all();
    holder.reset();
    runtime->stop();
    { auto gone = std::move(sender); }
    pool.reset();
    notify.reset();
    mutex.reset();
    runtime.reset();
  }
  if (alive != 0)
    fail("teardown_while_parked", std::to_string(alive.load()) + " parked frames were never freed");
}

struct Scenario {
  const char* name;
  std::function<void(Runtime&)> run;
};

int main_(int argc, char** argv) {
  double seconds = 5;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--seconds" && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
    } else if (arg == "--only" && i + 1 < argc) {
      only = argv[++i];
    } else {
      std::fprintf(stderr, "usage: runtime_stress [--seconds N] [--only NAME]\n");
      return 2;
    }
  }
  const std::vector<Scenario> scenarios = {
      {"mutex_exclusion", mutex_exclusion},
      {"mutex_given_up", mutex_given_up},
      {"notify_ping_pong", notify_ping_pong},
      {"notify_all_racing_arrivals", notify_all_racing_arrivals},
      {"oneshot_races", oneshot_races},
      {"blocking_pool", [](Runtime& r) { blocking_pool(r, false); }},
      {"blocking_pool_shutdown", [](Runtime& r) { blocking_pool(r, true); }},
      {"queue_races", queue_races},
      {"queue_close_while_parked", queue_close_while_parked},
      {"handed_cancellation", handed_cancellation},
      {"teardown_while_parked", [](Runtime&) { teardown_while_parked(); }},
  };
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  long rounds = 0;
  do {
    // A fresh runtime now and then, so its start and stop race the work too.
    Runtime runtime({.threads = 4});
    for (int i = 0; i < 8 && !failed; ++i) {
      for (const auto& scenario : scenarios) {
        if (!only.empty() && only != scenario.name) continue;
        scenario.run(runtime);
      }
      ++rounds;
    }
  } while (!failed && std::chrono::steady_clock::now() < end);
  std::printf("runtime_stress: %ld rounds in %.0f s%s\n", rounds, seconds,
              failed ? ", FAILED" : "");
  return failed ? 1 : 0;
}

}  // namespace
}  // namespace nolm::runtime

int main(int argc, char** argv) { return nolm::runtime::main_(argc, argv); }
