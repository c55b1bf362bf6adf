// bench-deps: nolm_git nolm_runtime nolm_platform
// A repository of 10,000 files with 200 of them modified: work_status and
// changes_since without a head (a snapshot and two diffs), each beside plain
// "git status --porcelain" and "git diff --numstat" run on the same folder.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include "timing.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "git/snapshots.h"
#include "git/work_status.h"
#include "runtime/child_process.h"
#include "runtime/runtime.h"

namespace bench {

namespace fs = std::filesystem;
using nolm::runtime::block_on;

// Builds a temporary git repository and times the library's status and change queries against
// plain git commands in the same folder. The repository is made on the first call of setup and
// shared from then on by the registered benchmarks and by main. After the benchmarks, main checks
// that the change query finds the expected number of files, takes its own timings for the printed
// ratios and removes the folder.
constexpr int kFiles = 10000;
constexpr int kModified = 200;

// The identity is given on the command line, so the commit works where git has none configured.
// Arguments go as a list, with no shell to quote for. A failure to start and a bad exit both end
// the program, since later steps build on this one.
void git(const fs::path& dir, std::vector<std::string> args) {
  std::vector<std::string> argv = {"git", "-c", "user.name=b", "-c", "user.email=b@b"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto out = nolm::runtime::run_capture(argv, nolm::runtime::Environment::current(), dir.string());
  if (!out || !out->status.success()) {
    std::fprintf(stderr, "git %s failed\n", args.front().c_str());
    std::exit(1);
  }
}

struct Repo {
  fs::path dir;
  std::string base;  // the committed tree
};

// The static's initializer runs once, so callers after the first get the same folder and tree id.
const Repo& setup() {
  static Repo repo = [] {
    std::string pattern = (fs::temp_directory_path() / "nolm-bench-git-XXXXXX").string();
    // mkdtemp fills in the X's in place, so the pattern must be a writable string. The path copies
    // the result, and the tree id stays empty until there is a commit.
    Repo r{::mkdtemp(pattern.data()), {}};
    git(r.dir, {"init", "-q", "-b", "main"});
    for (int i = 0; i < kFiles; ++i) {
      // A hundred files go into each of a hundred folders: number 205 becomes d5/f205.txt.
      fs::path file = r.dir / ("d" + std::to_string(i % 100)) / ("f" + std::to_string(i) + ".txt");
      fs::create_directories(file.parent_path());
      std::ofstream(file) << "line one of " << i << "\nline two\nline three\n";
    }
    git(r.dir, {"add", "-A"});
    git(r.dir, {"commit", "-q", "-m", "files"});
    // The suffix asks for the commit's tree rather than the commit itself. The newline git prints
    // is cut off, as the id is later passed on as an argument.
    auto tree = nolm::runtime::run_capture({"git", "rev-parse", "HEAD^{tree}"},
                                           nolm::runtime::Environment::current(), r.dir.string());
    r.base = tree->stdout_text.substr(0, tree->stdout_text.find('\n'));
    for (int i = 0; i < kModified; ++i) {
      fs::path file = r.dir / ("d" + std::to_string(i % 100)) /
                      ("f" + std::to_string(i * 37 % kFiles) + ".txt");
      std::ofstream(file, std::ios::app) << "an added line\n";
    }
    git(r.dir, {"status", "--porcelain"});  // a fresh index stat cache, as a working repository has
    return r;
  }();
  return repo;
}

// Each call starts a git process, so the baselines include that cost. The result is not checked
// here.
void plain(const std::vector<std::string>& args) {
  auto out =
      nolm::runtime::run_capture(args, nolm::runtime::Environment::current(), setup().dir.string());
  benchmark::DoNotOptimize(out);
}

void BM_WorkStatus(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(block_on(nolm::git::query_work_status(setup().dir)));
}
BENCHMARK(BM_WorkStatus)->Unit(benchmark::kMillisecond);

// The base is the tree of the first commit, read before the later writes to the folder, so those
// writes are what there is to find.
void BM_ChangesSince(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(
        block_on(nolm::git::changes_since(setup().dir, setup().base, std::nullopt)));
}
BENCHMARK(BM_ChangesSince)->Unit(benchmark::kMillisecond);

void BM_PlainStatus(benchmark::State& state) {
  for (auto _ : state) plain({"git", "status", "--porcelain"});
}
BENCHMARK(BM_PlainStatus)->Unit(benchmark::kMillisecond);

void BM_PlainNumstat(benchmark::State& state) {
  for (auto _ : state) plain({"git", "diff", "--numstat"});
}
BENCHMARK(BM_PlainNumstat)->Unit(benchmark::kMillisecond);

}  // namespace bench

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  using namespace bench;
  // With a filter that ran no benchmark, the repository is first built here.
  const Repo& repo = setup();
  auto changes = block_on(nolm::git::changes_since(repo.dir, repo.base, std::nullopt));
  // An error and a wrong count both stop the run before timings of a wrong answer could be
  // printed.
  if (!changes || changes->files.size() != kModified) {
    std::fprintf(stderr, "changes_since did not see the %d changed files\n", kModified);
    return 1;
  }
  double status = seconds_per_pass([] { plain({"git", "status", "--porcelain"}); });
  double numstat = seconds_per_pass([] { plain({"git", "diff", "--numstat"}); });
  double work = seconds_per_pass(
      [&] { benchmark::DoNotOptimize(block_on(nolm::git::query_work_status(repo.dir))); });
  double since = seconds_per_pass([&] {
    benchmark::DoNotOptimize(block_on(nolm::git::changes_since(repo.dir, repo.base, std::nullopt)));
  });
  std::printf("%d files, %d modified\n", kFiles, kModified);
  std::printf("git status --porcelain:        %8.2f ms\n", status * 1e3);
  std::printf("git diff --numstat:            %8.2f ms\n", numstat * 1e3);
  std::printf("work_status:                   %8.2f ms  %.2fx git status\n", work * 1e3,
              work / status);
  // The snapshot and diff are set against both plain commands together: 50 ms beside 10 ms and 15
  // ms prints 2.00x.
  std::printf("changes_since (snapshot+diff): %8.2f ms  %.2fx git status + git diff\n", since * 1e3,
              since / (status + numstat));
  // Comes last because the timings above work in this folder. With the error code a failed removal
  // does not throw.
  std::error_code ec;
  fs::remove_all(repo.dir, ec);
  return 0;
}
