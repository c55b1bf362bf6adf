#pragma once
// Heap allocations counted by a replaced operator new, for the benchmarks
// that print allocations per line beside their baseline. Include it from
// the one source file of a benchmark program.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace bench {

inline std::atomic<uint64_t> g_allocations{0};

// Allocations of one run of `pass`, per item.
template <class F>
double allocations_per(F&& pass, std::size_t items) {
  const uint64_t before = g_allocations.load();
  pass();
  return static_cast<double>(g_allocations.load() - before) / static_cast<double>(items);
}

}  // namespace bench

// Kept out of line: inlined, g++ pairs the malloc and free across the
// replaced operators and warns of a mismatch that is not there.
[[gnu::noinline]] void* operator new(std::size_t size) {
  bench::g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void* operator new[](std::size_t size) { return operator new(size); }
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
