// bench-deps: nolm_store nolm_records
// bench-programs: nolm nolm-serve
// Start to exit of `nolm session ls --all --json` against the real nolm-serve
// holding 1,000 sessions, beside `git --version` run the same way and by
// turns with it in the same run, three rounds (goal: within 1.5x).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "run.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/runtime.h"
#include "session_list.h"
#include "store/data_dir.h"
#include "store/session_index.h"
#include "support/eventually.h"
#include "support/server_process.h"

extern char** environ;

namespace bench {

namespace fs = std::filesystem;

constexpr int kSessions = 1000;

nolm::store::SessionList make_sessions() { return nolm::bench::listed_sessions(kSessions); }

struct Setup {
  fs::path home;
  std::optional<nolm::testing::Program> server;
  // --all: run inside a repository, the listing would hold that repository's only.
  std::vector<std::string> ls{nolm::testing::program_path("nolm"), "session", "ls", "--all",
                              "--json"};
  Setup() {
    std::string pattern = (fs::temp_directory_path() / "nolm-bench-ls-XXXXXX").string();
    home = ::mkdtemp(pattern.data());
    ::setenv("NOLM_HOME", home.c_str(), 1);
    ::unsetenv("NOLM_ENDPOINT");
    ::unsetenv("NOLM_SESSION_ID");
    nolm::store::forget_data_dir_for_tests();
    if (!nolm::runtime::block_on(nolm::store::save_index(make_sessions()))) fail("index not saved");
    server.emplace(nolm::testing::start_program(
        // Its own port, not the usual one a running server of the user holds.
        "nolm-serve", {},
        nolm::testing::environment_with({{"HOME", home.string()}, {"NOLM_USUAL_PORT", "0"}}),
        home / "server.err"));
    if (!server->wait_for_output("listening on")) fail("nolm-serve did not start");
    struct stat st;
    nolm::testing::eventually([&] { return ::lstat((home / "nolm.sock").c_str(), &st) == 0; });
    // One listing checked whole before any is timed.
    const fs::path out = home / "ls.json";
    if (run(ls, out.c_str()) != 0) fail("nolm session ls failed");
    auto listed = nlohmann::json::parse(nolm::testing::slurp(out), nullptr, false);
    if (!listed.is_array() || listed.size() != kSessions) fail("the listing is not 1,000 sessions");
  }
  ~Setup() {
    server.reset();
    std::error_code ec;
    fs::remove_all(home, ec);
  }
  [[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "%s\n%s", what, server ? server->stderr_text().c_str() : "");
    std::exit(1);
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

void ls_once() {
  if (run(setup().ls) != 0) setup().fail("nolm session ls failed");
}
void git_once() {
  if (run({"git", "--version"}) != 0) setup().fail("git --version failed");
}

void BM_NolmSessionLsJson(benchmark::State& state) {
  setup();
  for (auto _ : state) ls_once();
}
BENCHMARK(BM_NolmSessionLsJson)->Unit(benchmark::kMillisecond);

void BM_GitVersion(benchmark::State& state) {
  for (auto _ : state) git_once();
}
BENCHMARK(BM_GitVersion)->Unit(benchmark::kMillisecond);

}  // namespace bench

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  using namespace bench;
  setup();
  std::printf("%d sessions\n", kSessions);
  std::vector<double> ratios;
  for (int round = 0; round < 3; ++round) {
    // git and the listing by turns, so that the load of a shared machine,
    // which shifts from one stretch to the next, weighs on both alike.
    double git = 0;
    double ls = 0;
    int passes = 0;
    git_once();
    ls_once();
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(1600)) {
      const auto before = std::chrono::steady_clock::now();
      git_once();
      const auto between = std::chrono::steady_clock::now();
      ls_once();
      git += std::chrono::duration<double>(between - before).count();
      ls += std::chrono::duration<double>(std::chrono::steady_clock::now() - between).count();
      ++passes;
    }
    git /= passes;
    ls /= passes;
    std::printf("git --version %.2f ms, nolm session ls --all --json %.2f ms: %.2fx\n", git * 1e3,
                ls * 1e3, ls / git);
    ratios.push_back(ls / git);
  }
  std::sort(ratios.begin(), ratios.end());
  std::printf(
      "nolm session ls --all --json / git --version: min/median/max %.2f/%.2f/%.2f "
      "(goal 1.5x)\n",
      ratios[0], ratios[1], ratios[2]);
  return 0;
}
