// bench-deps: nolm_folders nolm_projects nolm_runtime
// Quick-open over a tree of 50,000 files: p50 and p99 of one query (limit
// 50) typed letter by letter, beside "fzf --filter" over the same file list;
// and list_dir of a folder of 10,000 entries beside "ls -f" plus one
// "git check-ignore --stdin" of the same names.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "folders/file_index.h"
#include "folders/listing.h"
#include "projects/projects.h"
#include "runtime/child_process.h"
#include "runtime/runtime.h"
#include "support/eventually.h"
#include "timing.h"

namespace bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kFiles = 50000;
constexpr int kEntries = 10000;

struct Trees {
  fs::path root;
  fs::path big;      // kFiles files in nested folders
  fs::path flat;     // kEntries entries in one folder, a repository
  std::string list;  // big's files, one a line, for fzf
};

// Builds both trees on the first call and returns the same ones afterwards, so the benchmarks and
// main share one scratch folder and only the first caller pays for it. That is why callers do this
// before their timed loop.
const Trees& setup() {
  static Trees t = [] {
    std::string pattern = (fs::temp_directory_path() / "nolm-bench-search-XXXXXX").string();
    Trees s{::mkdtemp(pattern.data()), {}, {}, {}};
    s.big = s.root / "big";
    s.flat = s.root / "flat";
    for (int i = 0; i < kFiles; ++i) {
      // 50 and 7 have no common factor, so the files spread over all 350 folder pairs, about 143
      // in each. File 4999 becomes pkg49/mod1/file_4999.cpp.
      std::string rel = "pkg" + std::to_string(i % 50) + "/mod" + std::to_string(i % 7) + "/file_" +
                        std::to_string(i) + ".cpp";
      fs::create_directories((s.big / rel).parent_path());
      std::ofstream(s.big / rel);
      s.list += rel + "\n";
    }
    fs::create_directories(s.flat);
    for (int i = 0; i < kEntries; ++i) std::ofstream(s.flat / ("entry_" + std::to_string(i)));
    // The pattern matches 1111 of the 10,000 names (entry_1, then 10, 100 and 1000 longer ones),
    // so the ignore rules have real work to do.
    std::ofstream(s.flat / ".gitignore") << "entry_1*\n";
    // git check-ignore works only inside a repository, so the shell side of the comparison depends
    // on this.
    auto git = nolm::runtime::run_capture({"git", "init", "-q"},
                                          nolm::runtime::Environment::current(), s.flat.string());
    (void)git;
    ::setenv("NOLM_HOME", (s.root / "data").c_str(), 1);
    (void)nolm::runtime::block_on(nolm::projects::add_project(s.flat.string()));
    return s;
  }();
  return t;
}

// Every prefix of each word is a query, as if it were being typed: 9 + 11 + 10 + 8 = 38 in all.
const std::vector<std::string>& queries() {
  static std::vector<std::string> q = [] {
    std::vector<std::string> out;
    for (std::string word : {"file_4999", "mod3file_12", "pkg17/mod2", "f1234cpp"}) {
      for (size_t n = 1; n <= word.size(); ++n) out.push_back(word.substr(0, n));
    }
    return out;
  }();
  return q;
}

struct Spread {
  double p50 = 0;
  double p99 = 0;
};

// Times each query on its own and picks the percentiles from the sorted times. 20 rounds give 760
// samples, with p50 at index 380 and p99 at 752; with 2 rounds there are 76, and p99 at index 75
// is simply the slowest. `rounds` must be at least 1, as an empty list has no element to pick.
template <class F>
Spread spread(F&& one, int rounds) {
  std::vector<double> ms;
  for (int r = 0; r < rounds; ++r) {
    for (const std::string& q : queries()) {
      auto start = Clock::now();
      one(q);
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)]};
}

// Waits until the index has finished scanning, so that queries are not timed against a partly read
// tree. It gives up after five minutes without reporting it, and does nothing if there is no
// index.
void ready_index() {
  const Trees& t = setup();
  auto index = nolm::folders::index_for(t.big.string());
  if (index)
    nolm::testing::eventually([&] { return !(*index)->scanning(); }, std::chrono::minutes(5),
                              std::chrono::milliseconds(20));
}

void BM_QuickOpen(benchmark::State& state) {
  ready_index();
  const Trees& t = setup();
  size_t i = 0;
  for (auto _ : state) {
    // Cycling through the list mixes short and long queries into the one average that is reported.
    const std::string& q = queries()[i++ % queries().size()];
    benchmark::DoNotOptimize(nolm::folders::search_files(t.big.string(), q, 50));
  }
}
BENCHMARK(BM_QuickOpen)->Unit(benchmark::kMillisecond);

void BM_ListDir(benchmark::State& state) {
  const Trees& t = setup();
  for (auto _ : state) {
    benchmark::DoNotOptimize(nolm::runtime::block_on(nolm::folders::list_dir(t.flat.string(), "")));
  }
}
BENCHMARK(BM_ListDir)->Unit(benchmark::kMillisecond);

}  // namespace bench

// The index is made ready again here because a benchmark filter can leave BM_QuickOpen out.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  const bench::Trees& t = bench::setup();
  bench::ready_index();
  auto ours = bench::spread(
      [&](const std::string& q) { (void)nolm::folders::search_files(t.big.string(), q, 50); }, 20);
  // fzf reads the list from a file each time, as a shell pipeline would.
  std::ofstream(t.root / "list.txt") << t.list;
  // The query goes in as $1 and not as part of the script, so the shell does not interpret its
  // characters. list.txt is found because the command runs in the root folder. Two rounds are
  // enough here, as each query starts several processes.
  auto fzf = bench::spread(
      [&](const std::string& q) {
        (void)nolm::runtime::run_capture(
            {"sh", "-c", "fzf --filter \"$1\" < list.txt | head -50", "sh", q},
            nolm::runtime::Environment::current(), t.root.string());
      },
      2);
  std::printf("quick-open over %d files (limit 50), ms per query:\n", bench::kFiles);
  std::printf("  ours        p50 %8.3f  p99 %8.3f\n", ours.p50, ours.p99);
  std::printf("  fzf --filter p50 %8.3f  p99 %8.3f\n", fzf.p50, fzf.p99);

  auto listing = [&] {
    (void)nolm::runtime::block_on(nolm::folders::list_dir(t.flat.string(), ""));
  };
  // check-ignore -z expects names ended by NUL, so tr converts the newlines; that is exact because
  // no name here contains one.
  auto shell = [&] {
    (void)nolm::runtime::run_capture(
        {"sh", "-c", "ls -f | tr '\\n' '\\0' | git check-ignore --stdin -z > /dev/null"},
        nolm::runtime::Environment::current(), t.flat.string());
  };
  double ours_list = bench::seconds_per_pass(listing);
  double shell_list = bench::seconds_per_pass(shell);
  // The last figure is our time over the shell's, so below 1 means ours is faster: 5 ms against 20
  // ms prints x0.25.
  std::printf("list_dir of %d entries: ours %.3f ms, ls -f + git check-ignore %.3f ms (x%.2f)\n",
              bench::kEntries, ours_list * 1e3, shell_list * 1e3, ours_list / shell_list);
  return 0;
}
