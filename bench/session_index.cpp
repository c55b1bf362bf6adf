// bench-deps: nolm_store nolm_records
// The session index with 5,000 entries: a change (load, copy, save under the
// locks) per second, and load_index served from its cache or read afresh,
// each beside one plain DOM parse of the same file.

#include <benchmark/benchmark.h>

#include "timing.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "runtime/runtime.h"
#include "store/data_dir.h"
#include "store/session_index.h"
#include "store/session_updates.h"

namespace bench {

namespace fs = std::filesystem;
using nolm::records::Effort;
using nolm::records::IssueRef;
using nolm::records::IssueTracker;
using nolm::records::SessionIndexItem;
using nolm::runtime::block_on;

constexpr int kSessions = 5000;

// Entries shaped like real ones: a worktree, a branch, a model, now and then
// linked issues, a parent and a need.
nolm::store::SessionList make_sessions() {
  nolm::store::SessionList list;
  for (int i = 0; i < kSessions; ++i) {
    SessionIndexItem e;
    e.session_id = "0193f1c2-7a10-7cc4-8a2b-" + std::to_string(100000000000 + i);
    e.cwd = "/home/user/code/project-" + std::to_string(i % 40) + "/.claude/worktrees/amber-teal";
    e.project_path = "/home/user/code/project-" + std::to_string(i % 40);
    e.branch = "nolm/amber-teal-harbor-" + std::to_string(i);
    e.worktree_name = "amber-teal-harbor";
    e.title = "Fix the flaky upload test and tidy the retry logic " + std::to_string(i);
    e.model = "claude-opus-4";
    e.effort = i % 9 == 0 ? Effort::Ultra : Effort::High;
    e.thread_id = "thread-" + std::to_string(i);
    e.created = "2026-12-19T06:30:12.345Z";
    e.modified = "2026-12-19T07:30:12.345Z";
    e.archived = i % 3 == 0;
    e.pinned = i % 17 == 0;
    if (i % 5 == 0) {
      e.issues.push_back(IssueRef{IssueTracker::Linear, "a1b2c3d4-" + std::to_string(i),
                                  "NOL-" + std::to_string(i), "Uploads retry forever",
                                  "https://linear.app/nolm/issue/NOL-" + std::to_string(i)});
    }
    if (i % 7 == 0) e.parent_session_id = "0193f1c2-7a10-7cc4-8a2b-100000000000";
    list.push_back(std::move(e));
  }
  return list;
}

struct Setup {
  fs::path home;
  fs::path index;
  std::string text;
  Setup() {
    std::string pattern = (fs::temp_directory_path() / "nolm-bench-XXXXXX").string();
    home = ::mkdtemp(pattern.data());
    ::setenv("NOLM_HOME", home.c_str(), 1);
    nolm::store::forget_data_dir_for_tests();
    auto saved = block_on(nolm::store::save_index(make_sessions()));
    if (!saved) std::abort();
    index = home / "sessions" / "index.json";
    std::ifstream in(index, std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  ~Setup() {
    std::error_code ec;
    fs::remove_all(home, ec);
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

void flip_one(int i) {
  nolm::store::SessionFlags flags{.pinned = i % 2 == 0};
  auto r = block_on(nolm::store::set_session_flags(
      "0193f1c2-7a10-7cc4-8a2b-" + std::to_string(100000000000 + i % kSessions), flags));
  if (!r || !*r) std::abort();
}

void BM_Update(benchmark::State& state) {
  setup();
  int i = 0;
  for (auto _ : state) flip_one(i++);
}
BENCHMARK(BM_Update)->Unit(benchmark::kMillisecond);

void BM_LoadIndexCached(benchmark::State& state) {
  setup();
  for (auto _ : state) benchmark::DoNotOptimize(block_on(nolm::store::load_index()));
}
BENCHMARK(BM_LoadIndexCached)->Unit(benchmark::kMicrosecond);

void BM_LoadIndexFresh(benchmark::State& state) {
  setup();
  for (auto _ : state) {
    nolm::store::forget_index_cache_for_tests();
    benchmark::DoNotOptimize(block_on(nolm::store::load_index()));
  }
}
BENCHMARK(BM_LoadIndexFresh)->Unit(benchmark::kMillisecond);

void BM_DomParse(benchmark::State& state) {
  const std::string& text = setup().text;
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DomParse)->Unit(benchmark::kMillisecond);

template <class F>
double seconds_per_pass_1s(F&& pass) {
  return seconds_per_pass(std::forward<F>(pass), std::chrono::milliseconds(1000));
}

}  // namespace bench

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  using namespace bench;
  const std::string& text = setup().text;
  int i = 0;
  double update = seconds_per_pass_1s([&] { flip_one(i++); });
  double cached =
      seconds_per_pass_1s([] { benchmark::DoNotOptimize(block_on(nolm::store::load_index())); });
  double fresh = seconds_per_pass_1s([] {
    nolm::store::forget_index_cache_for_tests();
    benchmark::DoNotOptimize(block_on(nolm::store::load_index()));
  });
  double dom = seconds_per_pass_1s([&] { benchmark::DoNotOptimize(nlohmann::json::parse(text)); });
  std::printf("%d entries, %.2f MB\n", kSessions, static_cast<double>(text.size()) / 1e6);
  std::printf("plain DOM parse of the file: %8.3f ms\n", dom * 1e3);
  std::printf("update (load, copy, save):   %8.3f ms  %6.0f updates/s  %.2fx a parse\n",
              update * 1e3, 1 / update, update / dom);
  std::printf("load_index, unchanged file:  %8.3f ms  %.4fx a parse\n", cached * 1e3, cached / dom);
  std::printf("load_index, file read again: %8.3f ms  %.2fx a parse\n", fresh * 1e3, fresh / dom);
  return 0;
}
