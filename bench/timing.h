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

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

namespace bench {

// The milliseconds of each of a series of calls, and its quantiles.
struct Series {
  const char* name;
  std::vector<double> ms;
  double at(double q) const {
    std::vector<double> sorted = ms;
    std::sort(sorted.begin(), sorted.end());
    return sorted[std::min(sorted.size() - 1, static_cast<size_t>(q * sorted.size()))];
  }
};

// `calls` calls one after another, after one to warm up (a link or a
// tunnel opens there); a failed call ends the program.
inline Series measure(int calls, const char* name, const std::function<bool()>& call) {
  Series out{name, {}};
  (void)call();
  for (int i = 0; i < calls; ++i) {
    const auto started = std::chrono::steady_clock::now();
    if (!call()) {
      std::fprintf(stderr, "%s: call %d failed\n", name, i);
      std::exit(1);
    }
    out.ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
            .count());
  }
  return out;
}

}  // namespace bench
