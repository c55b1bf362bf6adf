// The reply table allocates nothing per request once as many requests were
// in flight as ever before. This program replaces the allocation functions
// to count them: operator new (all the table's own allocations would come
// through it) apart from std::aligned_alloc, which Asio's recycling
// allocator uses for coroutine frames and handlers.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "harness/rpc.h"

namespace {

std::atomic<bool> g_counting{false};
std::atomic<uint64_t> g_news{0};
std::atomic<uint64_t> g_aligned{0};

}  // namespace

extern "C" void* __libc_memalign(std::size_t alignment, std::size_t size);

// Kept out of line: inlined, g++ pairs the malloc and free across the
// replaced operators and warns of a mismatch that is not there.
[[gnu::noinline]] void* operator new(std::size_t size) {
  if (g_counting.load(std::memory_order_relaxed)) g_news.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void* operator new(std::size_t size, std::align_val_t align) {
  if (g_counting.load(std::memory_order_relaxed)) g_news.fetch_add(1, std::memory_order_relaxed);
  if (void* p = __libc_memalign(static_cast<std::size_t>(align), size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void* operator new[](std::size_t size) { return operator new(size); }
[[gnu::noinline]] void* operator new[](std::size_t size, std::align_val_t align) {
  return operator new(size, align);
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
[[gnu::noinline]] void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}

extern "C" void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
  if (g_counting.load(std::memory_order_relaxed)) g_aligned.fetch_add(1, std::memory_order_relaxed);
  return __libc_memalign(alignment, size);
}

namespace nolm::harness {
namespace {

using namespace std::chrono_literals;

struct Tally {
  uint64_t news = 0;     // operator new: the table's own, and any other
  uint64_t aligned = 0;  // Asio's coroutine frames and handlers
  size_t requests = 0;   // what was counted
};

template <class F>
Tally tally(F&& pass) {
  g_news = 0;
  g_aligned = 0;
  g_counting = true;
  pass();
  g_counting = false;
  return {g_news.load(), g_aligned.load()};
}

constexpr size_t kRounds = 10000;

// The ids a table of each kind sees, made before anything is counted.
template <class Id>
std::vector<Id> ids(size_t count) {
  std::vector<Id> out;
  out.reserve(count);
  for (size_t n = 1; n <= count; ++n) {
    if constexpr (std::is_same_v<Id, std::string>) {
      out.push_back("d" + std::to_string(n));  // pi's form
    } else {
      out.push_back(static_cast<Id>(n));
    }
  }
  return out;
}

using JsonRpcTable = PendingReplies<uint64_t, RpcError>;
using PiTable = PendingReplies<std::string, std::string>;

// Every way a request ends without a coroutine, each run for warm-up and
// then for 10,000 requests counted: none may allocate. A slot that was not
// given back would make the pool allocate a new one, so this also shows
// that each path returns its slots.
template <class Table, class Id>
void table_operations_allocate_nothing() {
  Table table;
  constexpr size_t kInFlight = 64;
  const auto all = ids<Id>(kRounds + kInFlight);
  size_t next = 0;
  auto fresh = [&]() -> const Id& { return all[next++ % all.size()]; };
  const nlohmann::json value = 1;
  struct Path {
    const char* name;
    size_t requests;  // in one round
    std::function<void()> round;
  };
  const std::vector<Path> paths = {
      {"answered, then the receiver goes", 1,
       [&] {
         const auto& id = fresh();
         auto receiver = table.register_id(id);
         ASSERT_TRUE(table.resolve(id, value));
       }},
      {"the receiver goes before the reply", 1,
       [&] {
         const auto& id = fresh();
         { auto gone = table.register_id(id); }
         ASSERT_FALSE(table.resolve(id, value));
       }},
      {"removed after a timeout", 1,
       [&] {
         const auto& id = fresh();
         auto receiver = table.register_id(id);
         table.remove(id);
         ASSERT_FALSE(table.resolve(id, value));
       }},
      {"the same id registered twice", 2,
       [&] {
         const auto& id = fresh();
         auto older = table.register_id(id);
         auto newer = table.register_id(id);
         ASSERT_EQ(table.size(), 1u);
         ASSERT_TRUE(table.resolve(id, value));
       }},
      {"many in flight, answered out of order", kInFlight,
       [&] {
         const Id* asked[kInFlight];
         std::optional<ReplyReceiver<typename Table::Reply>> receivers[kInFlight];
         for (size_t i = 0; i < kInFlight; ++i) {
           asked[i] = &fresh();
           receivers[i].emplace(table.register_id(*asked[i]));
         }
         for (size_t i = 0; i < kInFlight; ++i) {
           const size_t at = (i * 37) % kInFlight;  // 37 is prime to 64: each once
           ASSERT_TRUE(table.resolve(*asked[at], value));
         }
         ASSERT_EQ(table.size(), 0u);
       }},
  };
  for (const auto& path : paths) {
    SCOPED_TRACE(path.name);
    for (size_t i = 0; i < 2; ++i) path.round();
    auto counted = tally([&] {
      for (size_t i = 0; i < kRounds / path.requests; ++i) path.round();
    });
    EXPECT_EQ(counted.news, 0u);
    EXPECT_EQ(counted.aligned, 0u);
  }
}

TEST(ReplyTableAllocations, TableOperationsAllocateNothingOnceWarm) {
  {
    SCOPED_TRACE("numeric ids");
    table_operations_allocate_nothing<JsonRpcTable, uint64_t>();
  }
  {
    SCOPED_TRACE("pi's text ids");
    table_operations_allocate_nothing<PiTable, std::string>();
  }
}

// A waiter that parks and a reader that answers it, on one thread of the
// test's own io_context, as an agent session's request and output loops
// run: register, wait, resolve, take the reply, 10,000 times.
template <class Table>
Tally parked_round_trips(std::chrono::nanoseconds timeout, Resume how, size_t rounds) {
  using Id = std::conditional_t<std::is_same_v<Table, PiTable>, std::string, uint64_t>;
  Table table;
  const auto all = ids<Id>(rounds);
  asio::io_context context(1);
  const Id* asked = nullptr;
  bool done = false;
  size_t answered = 0;
  auto waiter = [&]() -> asio::awaitable<void> {
    for (const Id& id : all) {
      auto receiver = table.register_id(id);
      asked = &id;
      auto reply = co_await await_reply(table, id, std::move(receiver), std::string("m"),
                                        std::string("the agent"), timeout);
      if (reply && *reply == nlohmann::json(1)) ++answered;
    }
    done = true;
    // The deadlines' timer still waits for the first one.
    context.stop();
  };
  auto reader = [&]() -> asio::awaitable<void> {
    while (!done) {
      if (asked) table.resolve(*std::exchange(asked, nullptr), nlohmann::json(1), how);
      co_await asio::post(context, asio::use_awaitable);
    }
  };
  asio::co_spawn(context, waiter(), asio::detached);
  asio::co_spawn(context, reader(), asio::detached);
  // Warm: the first round trips fill the pool, the index and Asio's caches.
  for (int i = 0; i < 200 && answered < 100; ++i) context.run_one();
  const size_t before = answered;
  auto counted = tally([&] { context.run(); });
  EXPECT_EQ(answered, rounds);
  counted.requests = answered - before;
  return counted;
}

TEST(ReplyTableAllocations, ParkedRoundTripsAllocateNothingInTheTable) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds timeout;
    Resume how;
  };
  const Case cases[] = {
      {"a deadline, resumed later", 30s, Resume::later},
      {"a deadline, resumed at once", 30s, Resume::at_once},
      {"no deadline, resumed later", std::chrono::nanoseconds::max(), Resume::later},
      {"no deadline, resumed at once", std::chrono::nanoseconds::max(), Resume::at_once},
  };
  for (const auto& c : cases) {
    for (bool pi : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (pi ? ", pi's text ids" : ", numeric ids"));
      auto counted = pi ? parked_round_trips<PiTable>(c.timeout, c.how, kRounds)
                        : parked_round_trips<JsonRpcTable>(c.timeout, c.how, kRounds);
      ASSERT_GE(counted.requests, kRounds - 100);
      // Nothing through operator new, where the table's slots and index
      // would come from; what Asio's recycling allocator takes is shown.
      EXPECT_EQ(counted.news, 0u);
      const double requests = static_cast<double>(counted.requests);
      std::printf("%s%s: per round trip %.2f operator new, %.2f Asio frames/handlers\n", c.name,
                  pi ? ", pi's text ids" : ", numeric ids",
                  static_cast<double>(counted.news) / requests,
                  static_cast<double>(counted.aligned) / requests);
    }
  }
}

}  // namespace
}  // namespace nolm::harness
