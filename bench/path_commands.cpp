// bench-deps: nolm_docs nolm_folders nolm_projects nolm_store nolm_records nolm_runtime
// A path command (read_doc of a small file in a project, which confines the
// path to the served folders) with 0, 1,250 and 5,000 sessions in the index,
// each session in a worktree folder of its own, beside the empty index in
// the same run. Then the same command right after each change of one
// session's entry, beside the same command on the unchanged index.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "docs/docs.h"
#include "projects/projects.h"
#include "runtime/runtime.h"
#include "store/data_dir.h"
#include "store/session_index.h"
#include "support/temp_dir.h"
#include "timing.h"

namespace bench {

namespace fs = std::filesystem;
using nolm::runtime::block_on;

constexpr int kMostSessions = 5000;

std::string session_id(int i) {
  return "0193f1c2-7a10-7cc4-8a2b-" + std::to_string(100000000000 + i);
}

struct Home {
  nolm::testing::TempDir root;
  fs::path project;
  std::string doc;
  Home() {
    ::setenv("NOLM_HOME", (root / "data").c_str(), 1);
    nolm::store::forget_data_dir_for_tests();
    project = root / "project";
    fs::create_directories(project);
    doc = (project / "notes.md").string();
    nolm::testing::write_file(doc, "# notes\n");
    for (int i = 0; i < kMostSessions; ++i) {
      fs::create_directories(root / "worktrees" / std::to_string(i));
    }
    if (!block_on(nolm::projects::add_project(project.string()))) std::abort();
  }
  // The index holds `count` sessions, each in its own worktree of the project.
  void sessions(int count) const {
    nolm::store::SessionList list;
    for (int i = 0; i < count; ++i) {
      nolm::records::SessionIndexItem e;
      e.session_id = session_id(i);
      e.cwd = (root / "worktrees" / std::to_string(i)).string();
      e.project_path = project.string();
      e.title = "task " + std::to_string(i);
      e.created = e.modified = "2026-12-19T06:30:12.345Z";
      list.push_back(std::move(e));
    }
    nolm::store::IndexEditor replace = [&list](nolm::store::SessionList& stored) {
      stored = std::move(list);
      return nolm::store::IndexChange::Save;
    };
    if (!block_on(nolm::store::change_index(std::move(replace)))) std::abort();
  }
  void read_doc() const {
    if (!block_on(nolm::docs::read_doc(doc))) std::abort();
  }
  // The first session's title changed: the index is written again.
  void change_one() const {
    nolm::store::EntryEditor retitle = [](nolm::records::SessionIndexItem& e) {
      e.title = e.title == "a" ? "b" : "a";
      return nolm::store::IndexChange::Save;
    };
    if (!block_on(nolm::store::change_index_entry(session_id(0), std::move(retitle)))) std::abort();
  }
};

const Home& home() {
  static Home* h = new Home();
  return *h;
}

void BM_ReadDoc(benchmark::State& state) {
  const Home& h = home();
  h.sessions(static_cast<int>(state.range(0)));
  for (auto _ : state) h.read_doc();
}
BENCHMARK(BM_ReadDoc)->Arg(0)->Arg(1250)->Arg(kMostSessions)->Unit(benchmark::kMicrosecond);

}  // namespace bench

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  const bench::Home& h = bench::home();
  std::printf("read_doc in a project, ms per call:\n");
  h.sessions(0);
  double empty = bench::seconds_per_pass([&] { h.read_doc(); });
  std::printf("  %5d sessions %9.3f\n", 0, empty * 1e3);
  for (int count : {1250, bench::kMostSessions}) {
    h.sessions(count);
    double took = bench::seconds_per_pass([&] { h.read_doc(); });
    std::printf("  %5d sessions %9.3f (x%.2f the empty index)\n", count, took * 1e3, took / empty);
  }
  // The index is at its largest here. The first read_doc after a change,
  // timed alone (the change itself, with its durable write, is not): a
  // difference of two timed averages carried the write's swings; three rounds.
  std::vector<double> after;
  for (int round = 0; round < 3; ++round) {
    double spent = 0;
    int passes = 0;
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(800)) {
      h.change_one();
      const auto before = std::chrono::steady_clock::now();
      h.read_doc();
      spent += std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count();
      ++passes;
    }
    const double unchanged = bench::seconds_per_pass([&] { h.read_doc(); });
    std::printf(
        "read_doc right after a change of one entry among %d: %.3f ms (%d changes); with the index "
        "unchanged %.3f ms\n",
        bench::kMostSessions, spent / passes * 1e3, passes, unchanged * 1e3);
    after.push_back(spent / passes * 1e3);
  }
  std::sort(after.begin(), after.end());
  std::printf("the first read_doc after a change: min/median/max %.3f/%.3f/%.3f ms (goal 1.5 ms)\n",
              after[0], after[1], after[2]);
  return 0;
}
