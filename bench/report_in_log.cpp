// bench-deps: nolm_remote
// Whether a delivered report is in a session's log: the streamed search of
// a 200 MB log (the marker absent, so the whole file is read) beside a plain
// read of the whole file and one memmem over what it read, in the same run.
// Peak memory is the process's high-water mark after each, in MB: the
// streamed search runs first, so its figure is the one before any whole
// read.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "remote/report_log.h"

namespace bench {

namespace fs = std::filesystem;

constexpr size_t kLogBytes = 200u << 20;

double peak_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

const fs::path& big_log() {
  static const fs::path path = [] {
    fs::path p = fs::temp_directory_path() / ("nolm-bench-report-log-" + std::to_string(getpid()));
    std::ofstream out(p, std::ios::binary);
    const std::string line =
        R"({"id":"0193f1c2-7a10-7cc4-8a2b-000000000001","sessionId":"big","seq":1,)"
        R"("payload":{"type":"user_message","text":")" +
        std::string(300, 'w') +
        R"(","sender":{"report":"0193f1c2-0000-7000-8000-000000000000"}}})"
        "\n";
    for (size_t written = 0; written < kLogBytes; written += line.size()) out << line;
    return p;
  }();
  return path;
}

const std::string kMarker = nolm::remote::report_marker("0193f1c2-ffff-7fff-8fff-ffffffffffff");

void BM_StreamedSearch(benchmark::State& state) {
  for (auto _ : state) {
    auto found = nolm::remote::file_holds_from(big_log(), kMarker, 0);
    benchmark::DoNotOptimize(found);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLogBytes));
  state.counters["peak_MB"] = peak_mb();
}

void BM_PlainReadThenMemmem(benchmark::State& state) {
  for (auto _ : state) {
    std::ifstream in(big_log(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const std::string all = text.str();
    benchmark::DoNotOptimize(::memmem(all.data(), all.size(), kMarker.data(), kMarker.size()));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLogBytes));
  state.counters["peak_MB"] = peak_mb();
}

BENCHMARK(BM_StreamedSearch)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PlainReadThenMemmem)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace bench

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::big_log();
  benchmark::RunSpecifiedBenchmarks();
  std::error_code ec;
  std::filesystem::remove(bench::big_log(), ec);
  return 0;
}
