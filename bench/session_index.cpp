// bench-deps: nolm_store nolm_records
// The session index with 5,000 entries: a change (load, copy, save under the
// locks) per second, and load_index served from its cache or read afresh,
// each beside one plain DOM parse of the same file. Then changes from 50
// writers at once (40 threads and a second process of 10, each writer making
// as many changes, so all 50 write until near the end) beside one writer
// alone and beside 50 threads in this process alone, in three rounds, with
// exact counts at the end of each; the same with 50 threads beside the
// second process's 10 writers of 250 changes each (which then write on alone
// for most of the run); and the second process killed at random moments 30
// times while this one keeps writing: every change its caller was told was
// saved must be in the index after each kill.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "timing.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/process_texts.h"
#include "runtime/runtime.h"
#include "store/data_dir.h"
#include "store/session_index.h"
#include "store/session_updates.h"

extern char** environ;

namespace bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nolm::records::Effort;
using nolm::records::IssueRef;
using nolm::records::IssueTracker;
using nolm::records::SessionIndexItem;
using nolm::runtime::block_on;

constexpr int kSessions = 5000;
constexpr int kThreads = 50;
constexpr int kOtherThreads = 10;  // in the second process
constexpr int kKills = 30;

std::string session_id(int i) {
  return "0193f1c2-7a10-7cc4-8a2b-" + std::to_string(100000000000 + i);
}

// Entries shaped like real ones: a worktree, a branch, a model, now and then
// linked issues, a parent and a need.
nolm::store::SessionList make_sessions() {
  nolm::store::SessionList list;
  for (int i = 0; i < kSessions; ++i) {
    SessionIndexItem e;
    e.session_id = session_id(i);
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

// The heap the repeating texts of the index take: each entry's own copies
// (what the reader makes) beside one copy of each distinct text and a
// reference per field (what interning would keep).
struct RepeatedTexts {
  double owned = 0, interned = 0, references = 0;
};
RepeatedTexts repeated_texts() {
  auto heap = [](const std::string& s) { return s.capacity() > 15 ? s.capacity() + 1.0 : 0.0; };
  RepeatedTexts out;
  std::set<std::string> distinct;
  for (const auto& e : make_sessions()) {
    for (const std::string* s : {&e.cwd, &e.project_path, &e.model}) {
      out.owned += heap(*s);
      out.references += sizeof(void*);
      distinct.insert(*s);
    }
    if (e.worktree_name) {
      out.owned += heap(*e.worktree_name);
      out.references += sizeof(void*);
      distinct.insert(*e.worktree_name);
    }
  }
  for (const std::string& s : distinct) out.interned += heap(s) + sizeof(std::string);
  return out;
}

void flip_one(int i) {
  nolm::store::SessionFlags flags{.pinned = i % 2 == 0};
  auto r = block_on(nolm::store::set_session_flags(session_id(i % kSessions), flags));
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

struct Tally {
  std::atomic<int> saved{0};
  std::atomic<int> refused{0};  // failures asked for, each reported to its own writer
  std::atomic<int> wrong{0};    // anything else: a lost answer or an error not asked for
};

// Writer `w` of `n` sets its flag (pinned, or aside in the second process)
// on sessions w, w + n, w + 2n ...; every tenth change throws in its editor
// and must come back to this writer, and only to it. A report descriptor
// gets the id of each change once it is told it was saved.
void write_flags(int w, int n, int changes, bool aside, Tally& tally, int report) {
  for (int k = 0; k < changes; ++k) {
    std::string id = session_id((w + n * k) % kSessions);
    if (k % 10 == 9) {
      nolm::store::EntryEditor refuse = [](SessionIndexItem& e) -> nolm::store::IndexChange {
        e.pinned = e.aside = true;
        throw std::runtime_error("refused");
      };
      try {
        (void)block_on(nolm::store::change_index_entry(id, std::move(refuse)));
        ++tally.wrong;
      } catch (const std::runtime_error&) {
        ++tally.refused;
      }
      continue;
    }
    nolm::store::SessionFlags flags;
    (aside ? flags.aside : flags.pinned) = true;
    auto r = block_on(nolm::store::set_session_flags(id, flags));
    if (!r || !*r) {
      ++tally.wrong;
      continue;
    }
    ++tally.saved;
    if (report >= 0) {
      std::string line = id + "\n";
      if (::write(report, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        std::abort();
    }
  }
}

void run_writers(Tally& tally, int threads, int changes, bool aside, int report = -1) {
  std::vector<std::thread> writers;
  for (int w = 0; w < threads; ++w) {
    writers.emplace_back([&, w] { write_flags(w, threads, changes, aside, tally, report); });
  }
  for (auto& t : writers) t.join();
}

// The second process: `bench_session_index --writer CHANGES REPORT`.
int second_process(int changes, const char* report_path) {
  int report = ::open(report_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (report < 0) return 1;
  Tally tally;
  run_writers(tally, kOtherThreads, changes, true, report);
  std::printf("saved %d refused %d wrong %d\n", tally.saved.load(), tally.refused.load(),
              tally.wrong.load());
  return tally.wrong ? 1 : 0;
}

pid_t start_second(int changes, const fs::path& report) {
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string count = std::to_string(changes);
  std::string report_text = report.string();
  char* argv[] = {self.data(), const_cast<char*>("--writer"), count.data(), report_text.data(),
                  nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

std::set<std::string> lines_of(const fs::path& file) {
  std::ifstream in(file);
  std::set<std::string> out;
  for (std::string line; std::getline(in, line);) out.insert(line);
  return out;
}

// Counts of the flags in the index as read from the file.
struct Counts {
  int pinned = 0;
  int aside = 0;
  std::set<std::string> aside_ids;
};
Counts count_flags() {
  nolm::store::forget_index_cache_for_tests();
  auto list = block_on(nolm::store::load_index());
  if (!list) {
    std::printf("the index does not read: %s\n", list.error().c_str());
    std::exit(1);
  }
  Counts c;
  for (const auto& e : **list) {
    c.pinned += e.pinned;
    c.aside += e.aside;
    if (e.aside) c.aside_ids.insert(e.session_id);
  }
  return c;
}

void clear_flags() {
  auto list = make_sessions();
  for (auto& e : list) e.pinned = e.aside = false;
  if (!block_on(nolm::store::save_index(std::move(list)))) std::abort();
}

struct Rate {
  double per_second = 0;
  bool exact = false;
};

// `threads` writers here, each making kSessions / kThreads changes, and
// with `other_changes` the second process's 10 making as many each.
Rate concurrent_writers(double single_rate, int threads, int other_changes, const char* goal) {
  clear_flags();
  const fs::path report = setup().home / "second-report";
  std::error_code ignored;
  fs::remove(report, ignored);
  constexpr int kChanges = kSessions / kThreads;  // each writer's sessions are its own
  const int others = other_changes > 0 ? kOtherThreads : 0;
  auto start = Clock::now();
  pid_t other = others ? start_second(other_changes, report) : -1;
  Tally tally;
  run_writers(tally, threads, kChanges, false);
  int status = 0;
  if (others) ::waitpid(other, &status, 0);
  std::chrono::duration<double> spent = Clock::now() - start;
  Counts after = count_flags();
  const int other_saved = static_cast<int>(lines_of(report).size());
  const int attempted = threads * kChanges + others * other_changes;
  const double rate = (tally.saved + tally.refused + other_saved) / spent.count();
  const int want_refused = threads * (kChanges / 10);
  const int want_other = others * (other_changes - other_changes / 10);
  bool exact = WIFEXITED(status) && WEXITSTATUS(status) == 0 && tally.wrong == 0 &&
               tally.refused == want_refused && after.pinned == tally.saved &&
               after.aside == other_saved && other_saved == want_other;
  if (others) {
    std::printf("%d writer threads + a second process of %d, %d changes in %.2f s\n", threads,
                others, attempted, spent.count());
  } else {
    std::printf("%d writer threads in this process alone, %d changes in %.2f s\n", threads,
                attempted, spent.count());
  }
  std::printf("  changes/s:    %8.0f  against one writer alone %6.0f  %.1fx%s\n", rate, single_rate,
              rate / single_rate, goal);
  std::printf(
      "  counts:       pinned %d of %d saved, aside %d of %d saved by the other process, "
      "%d refused as asked, %d wrong: %s\n",
      after.pinned, tally.saved.load(), after.aside, other_saved, tally.refused.load(),
      tally.wrong.load(), exact ? "exact" : "WRONG");
  return {rate, exact};
}

bool killed_writers() {
  clear_flags();
  const fs::path report = setup().home / "killed-report";
  std::mt19937 random(std::random_device{}());
  Tally tally;
  std::vector<std::thread> writers;
  constexpr int kChanges = kSessions / kThreads;
  for (int w = 0; w < kThreads; ++w) {
    writers.emplace_back([&, w] { write_flags(w, kThreads, kChanges, false, tally, -1); });
  }
  bool held = true;
  size_t told = 0;
  for (int kill = 0; kill < kKills && held; ++kill) {
    pid_t other = start_second(kSessions / kOtherThreads, report);
    std::this_thread::sleep_for(std::chrono::milliseconds(30 + random() % 300));
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
    std::set<std::string> saved = lines_of(report);
    Counts now = count_flags();
    for (const auto& id : saved) held = held && now.aside_ids.contains(id);
    told = saved.size();
  }
  for (auto& t : writers) t.join();
  Counts after = count_flags();
  const bool exact = held && tally.wrong == 0 && after.pinned == tally.saved;
  std::printf(
      "second process killed %d times while %d threads wrote: %zu of its changes told "
      "saved, %s; this process's %d saved, %d pinned: %s\n",
      kKills, kThreads, told, held ? "all held" : "SOME LOST", tally.saved.load(), after.pinned,
      exact ? "exact" : "WRONG");
  return exact;
}

}  // namespace bench

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--writer") {
    return bench::second_process(std::atoi(argv[2]), argv[3]);
  }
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
  // The interner in the reader: the texts that repeat from entry to entry
  // (folder, project, model, worktree name) looked up once each per read.
  double interned = seconds_per_pass_1s([] {
    nolm::store::forget_index_cache_for_tests();
    auto list = block_on(nolm::store::load_index());
    if (!list) std::abort();
    for (const auto& e : **list) {
      benchmark::DoNotOptimize(&nolm::intern_text(e.cwd));
      benchmark::DoNotOptimize(&nolm::intern_text(e.project_path));
      benchmark::DoNotOptimize(&nolm::intern_text(e.model));
      if (e.worktree_name) benchmark::DoNotOptimize(&nolm::intern_text(*e.worktree_name));
    }
  });
  const RepeatedTexts repeated = repeated_texts();
  std::printf("%d entries, %.2f MB\n", kSessions, static_cast<double>(text.size()) / 1e6);
  std::printf("plain DOM parse of the file: %8.3f ms\n", dom * 1e3);
  std::printf("update (load, copy, save):   %8.3f ms  %6.0f updates/s  %.2fx a parse\n",
              update * 1e3, 1 / update, update / dom);
  std::printf("load_index, unchanged file:  %8.3f ms  %.4fx a parse\n", cached * 1e3, cached / dom);
  std::printf("load_index, file read again: %8.3f ms  %.2fx a parse\n", fresh * 1e3, fresh / dom);
  std::printf(
      "  with the repeating texts interned: %8.3f ms  %.2fx the reader alone; their heap %.0f KB "
      "owned per entry beside %.0f KB interned (%.0f KB of texts, %.0f KB of references)\n",
      interned * 1e3, interned / fresh, repeated.owned / 1e3,
      (repeated.interned + repeated.references) / 1e3, repeated.interned / 1e3,
      repeated.references / 1e3);
  // Three rounds of 50 writers against one writer measured just before,
  // split over two processes (40 and 10) and all in this one.
  bool exact = true;
  std::vector<double> split, alone;
  for (int round = 0; round < 3; ++round) {
    const double single = 1 / seconds_per_pass_1s([&] { flip_one(i++); });
    Rate two = concurrent_writers(single, kThreads - kOtherThreads, kSessions / kThreads,
                                  " (50 writers in two processes: goal 50x)");
    Rate one = concurrent_writers(single, kThreads, 0, " (50 writers in one process)");
    split.push_back(two.per_second / single);
    alone.push_back(one.per_second / single);
    exact = exact && two.exact && one.exact;
  }
  std::sort(split.begin(), split.end());
  std::sort(alone.begin(), alone.end());
  std::printf(
      "50 writers in two processes / one writer: min/median/max %.1f/%.1f/%.1fx (goal 50x)\n",
      split[0], split[1], split[2]);
  std::printf("50 writers in one process / one writer:   min/median/max %.1f/%.1f/%.1fx\n",
              alone[0], alone[1], alone[2]);
  std::string load;
  std::getline(std::ifstream("/proc/loadavg"), load);
  std::printf("load average: %s\n", load.c_str());
  exact = concurrent_writers(1 / update, kThreads, kSessions / kOtherThreads / 2,
                             " (60 writers, the second process's 10 alone at the end)")
              .exact &&
          exact;
  exact = killed_writers() && exact;
  return exact ? 0 : 1;
}
