#pragma once
// The side-by-side figures each benchmark prints after Google Benchmark's own
// table: mean seconds of one pass, measured over a fixed stretch of time.

#include <chrono>

namespace bench {

template <class F>
double seconds_per_pass(F&& pass,
                        std::chrono::milliseconds stretch = std::chrono::milliseconds(800)) {
  pass();  // warm up
  auto start = std::chrono::steady_clock::now();
  int passes = 0;
  while (std::chrono::steady_clock::now() - start < stretch) {
    pass();
    ++passes;
  }
  std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
  return spent.count() / passes;
}

}  // namespace bench
