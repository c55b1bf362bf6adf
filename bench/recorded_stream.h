#pragma once
// What the agent-stream benchmarks share: a long stream made from a recorded
// one (its streamed pieces repeated, as a long answer sends them), a `cat`
// to write the clients' requests to, the DOM parse of the same lines as the
// baseline, and the side-by-side figures printed after Google Benchmark's
// table. Include it, once, from the benchmark's one source file: it brings
// the allocation counter with it.

#include <benchmark/benchmark.h>

#include "alloc_count.h"
#include "timing.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/child_process.h"
#include "runtime/runtime.h"

namespace bench {

struct RecordedStream {
  // Below the source tree, beside the tests that use the recording.
  std::string recording;
  // Which recorded lines the stream is made of.
  std::function<bool(const std::string&)> keep = [](const std::string& l) { return !l.empty(); };
  // Which lines stand for `repeat` of themselves.
  std::function<bool(const std::string&)> streamed;
  int repeat = 40;
  std::size_t length = 100'000;
};

inline std::vector<std::string> make_stream(const RecordedStream& wanted) {
  const std::string here = __FILE__;
  const std::string root = here.substr(0, here.rfind("/bench/"));
  std::ifstream in(root + "/" + wanted.recording);
  std::vector<std::string> recorded;
  for (std::string line; std::getline(in, line);)
    if (wanted.keep(line)) recorded.push_back(line);
  if (recorded.empty()) {
    std::fprintf(stderr, "no recorded lines in %s\n", wanted.recording.c_str());
    std::exit(1);
  }
  std::vector<std::string> out;
  out.reserve(wanted.length);
  while (out.size() < wanted.length) {
    for (const auto& line : recorded) {
      const int copies = wanted.streamed(line) ? wanted.repeat : 1;
      for (int k = 0; k < copies && out.size() < wanted.length; ++k) out.push_back(line);
    }
  }
  return out;
}

inline std::size_t count_lines(const std::vector<std::string>& lines,
                               const std::function<bool(const std::string&)>& which) {
  std::size_t n = 0;
  for (const auto& l : lines) n += which(l);
  return n;
}

// The standard input of a `cat` whose output is dropped: requests a client
// writes there are never answered, so replies in the stream find no waiter.
inline nolm::runtime::PipeWriter cat_input() {
  nolm::runtime::Command command;
  command.argv = {"cat"};
  command.env = nolm::runtime::Environment::current();
  command.std_in = nolm::runtime::Stdio::piped();
  command.std_out = nolm::runtime::Stdio::null();
  // Kept for the life of the program, as the client writing to it is.
  auto* child = new auto(
      nolm::runtime::ChildProcess::spawn(nolm::runtime::Runtime::global().executor(), command));
  if (!*child) std::exit(1);
  return std::move(*(*child)->take_stdin());
}

struct MappingBench {
  std::string case_name;  // Google Benchmark's name for the mapping pass
  std::string label;      // what the mapping pass does, for the figures
  const std::vector<std::string>* lines = nullptr;
  std::function<void()> map_pass;
  // Printed first, after the passes ran (counts of the stream's kinds).
  std::function<std::string()> describe;
  // What the mapping's rate counts; lines when not given.
  std::string unit = "lines";
  std::function<std::size_t()> items;
};

// Runs the two cases and prints the mapping beside the DOM parse.
inline int run_mapping_bench(int argc, char** argv, MappingBench b) {
  const auto& lines = *b.lines;
  auto dom_pass = [&lines] {
    for (const auto& line : lines) {
      auto j = nlohmann::json::parse(line);
      benchmark::DoNotOptimize(j);
    }
  };
  auto add = [&lines](const std::string& name, std::function<void()> pass) {
    benchmark::RegisterBenchmark(name.c_str(), [pass, &lines](benchmark::State& state) {
      for (auto _ : state) pass();
      state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * lines.size()));
    })->Unit(benchmark::kMillisecond);
  };
  add(b.case_name, b.map_pass);
  add("BM_DomParse", dom_pass);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();

  const double n = static_cast<double>(lines.size());
  const double map_seconds = seconds_per_pass(b.map_pass);
  const double dom_seconds = seconds_per_pass(dom_pass);
  const double map_allocs = allocations_per(b.map_pass, lines.size());
  const double dom_allocs = allocations_per(dom_pass, lines.size());
  const double items = b.items ? static_cast<double>(b.items()) : n;
  const int width = static_cast<int>(std::max(b.label.size(), std::string("DOM parse").size())) + 1;
  std::printf("%s\n", b.describe().c_str());
  std::printf("%-*s %.0f %s/s, %.1f allocations/line\n", width, (b.label + ":").c_str(),
              items / map_seconds, b.unit.c_str(), map_allocs);
  std::printf("%-*s %.0f lines/s, %.1f allocations/line\n", width, "DOM parse:", n / dom_seconds,
              dom_allocs);
  std::printf("the mapping runs at %.2fx the DOM parse's speed with %.2fx its allocations\n",
              dom_seconds / map_seconds, map_allocs / dom_allocs);
  return 0;
}

}  // namespace bench
