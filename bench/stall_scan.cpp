// bench-deps: nolm_orchestration nolm_stalls nolm_remote nolm_machines nolm_bots nolm_store
// One stall scan of 2,000 tasks of 20 bots, beside a plain read and DOM
// parse of the same "index.json", in the same run. Each bot has a chat with
// 50 busy tasks here and 50 idle tasks on a machine that is offline, whose
// pull requests come from 50 cached lists ("github:acme/repo-N", 20 pull
// requests each, not due), so a scan runs no gh and hands the watcher
// nothing. Every scan must leave each bot its 50 rows.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "events/event_sink.h"
#include "orchestration/stall_scan.h"
#include "plain_read.h"
#include "remote/remote_tasks.h"
#include "runtime/clock.h"
#include "runtime/runtime.h"
#include "stalls/stall_tracker.h"
#include "store/data_dir.h"
#include "store/session_index.h"
#include "timing.h"

namespace bench {

namespace fs = std::filesystem;
using nolm::records::SessionIndexItem;
using nolm::runtime::block_on;

// Both benchmarks and both hand-timed passes share one data directory and one set of cached lists,
// built by make_home the first time home() is called. main forces that build, scans once and
// checks the rows before any timing, then checks them again after the last pass. The store finds
// the directory through NOLM_HOME, so home() has to run before any scan. The counts give 20 * (50
// + 50) = 2,000 tasks; the text main prints repeats 2,000, 20 and 50 by hand and must change with
// them.
constexpr int kBots = 20;
constexpr int kLocalPerBot = 50;
constexpr int kRemotePerBot = 50;
// Equal to kRemotePerBot, so a bot's 50 remote tasks fall on 50 different repos and each list ends
// up with one pull request per bot, 20 in all.
constexpr int kRepos = 50;
constexpr const char* kOld = "2026-12-19T07:30:12.345Z";

// Checks in every build type, unlike assert. The abort skips the cleanup at the end of main, so
// the data directory stays on disk for a look.
void need(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "stall scan bench: %s\n", what);
  std::abort();
}

std::string chat_id(int b) { return "0193f1c2-7a10-7cc4-8a2b-c" + std::to_string(10000 + b); }
// Counting from 100000 keeps the number at six digits, which task_item needs when it cuts the last
// six characters of an id. The l and r before it keep local and remote ids apart for the same i.
std::string local_id(int i) { return "0193f1c2-7a10-7cc4-8a2b-l" + std::to_string(100000 + i); }
std::string remote_id(int i) { return "0193f1c2-7a10-7cc4-8a2b-r" + std::to_string(100000 + i); }
std::string repo(int i) { return "acme/repo-" + std::to_string(i % kRepos); }

// Ties a task to its bot through the parent session id, which must match the chat's id from
// make_home. An id ending in "l100157" gives the worktree name "w100157".
SessionIndexItem task_item(const std::string& id, int b, int i) {
  SessionIndexItem e;
  e.session_id = id;
  e.parent_session_id = chat_id(b);
  e.project_path = "/home/user/code/repo-" + std::to_string(i % kRepos);
  e.worktree_name = "w" + id.substr(id.size() - 6);
  e.cwd = e.project_path + "/.claude/worktrees/" + *e.worktree_name;
  e.title = "Fix the flaky upload test and tidy the retry logic " + std::to_string(i);
  e.created = "2026-12-19T06:30:12.345Z";
  e.modified = kOld;
  return e;
}

// The task must already have its worktree name, since it is dereferenced for the head branch:
// "w100157" becomes "worktree-w100157". Odd i gives a CLEAN pull request and even i a BEHIND one,
// so the lists hold both states.
nolm::github::PrMark pr_of(const SessionIndexItem& task, uint64_t number, int i) {
  nolm::github::PrMark pr;
  pr.number = number;
  pr.url = "https://github.com/" + repo(i) + "/pull/" + std::to_string(number);
  pr.head_ref_name = "worktree-" + *task.worktree_name;
  pr.mergeable = "MERGEABLE";
  pr.merge_state_status = i % 2 ? "CLEAN" : "BEHIND";
  return pr;
}

fs::path make_home() {
  fs::path home = fs::temp_directory_path() / ("nolm-bench-stalls-" + std::to_string(::getpid()));
  fs::create_directories(home);
  ::setenv("NOLM_HOME", home.c_str(), 1);
  // Stands after the setenv and before the first store call, so that save_index below writes under
  // this home; the check for index.json further down stops the run if it did not.
  nolm::store::forget_data_dir_for_tests();

  nlohmann::json bots = nlohmann::json::array();
  nolm::store::SessionList index;
  std::vector<nolm::remote::Remote> remote_tasks;
  nolm::stalls::RemoteFacts reported;
  reported.machine = nolm::stalls::RemoteMachine{"B", "Box B", true};
  std::map<std::string, nolm::stalls::PrListCache> lists;
  for (int b = 0; b < kBots; ++b) {
    const std::string id = "bot" + std::to_string(b);
    const std::string folder = (home / "bots" / id).string();
    bots.push_back({{"id", id},
                    {"name", "Bot " + std::to_string(b)},
                    {"path", folder},
                    {"created", "2026-01-02T03:04:05+00:00"}});
    SessionIndexItem chat;
    chat.session_id = chat_id(b);
    chat.cwd = folder;
    chat.project_path = folder;
    chat.title = "Bot " + std::to_string(b);
    chat.created = "2026-12-19T06:00:00.000Z";
    chat.modified = kOld;
    index.push_back(chat);
    for (int t = 0; t < kLocalPerBot; ++t) {
      // Numbers tasks across bots, not within one: bot 3, t 7 gives 3 * 50 + 7 = 157, so no two
      // bots share a task id.
      const int i = b * kLocalPerBot + t;
      SessionIndexItem task = task_item(local_id(i), b, i);
      // This status marks the busy half: check_rows expects these tasks in a bot's count but not
      // among its rows.
      task.status = nolm::records::SessionStatus::InProgress;
      index.push_back(std::move(task));
    }
    for (int t = 0; t < kRemotePerBot; ++t) {
      const int i = b * kRemotePerBot + t;
      SessionIndexItem task = task_item(remote_id(i), b, i);
      // Remote tasks are left out of the index and reach the scan through remote-tasks.json and
      // stall-remote.json. index.json thus holds 20 chats and 1,000 local tasks, and the plain
      // parse reads just those.
      remote_tasks.push_back({"B", task.session_id, chat_id(b)});
      nolm::git::TaskFacts facts;
      facts.item = task;
      facts.pr_known = true;
      // The fact's own, older mark; the cached list's replaces it.
      facts.pr = pr_of(task, 1000 + i, i);
      facts.pr->merge_state_status = "UNKNOWN";
      // Task 157 puts pull request 1157 in "github:acme/repo-7", beside 1007, 1057 and so on. The
      // number and branch match the task's own fact; only the merge state differs.
      lists["github:" + repo(i)].prs.push_back(pr_of(task, 1000 + i, i));
      reported.facts.push_back(std::move(facts));
    }
  }
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before anything reads it. The other files below rely on the same.
  std::ofstream(home / "bots.json") << bots.dump(2);
  need(block_on(nolm::store::save_index(std::move(index))).has_value(), "index not saved");
  std::ofstream(home / "remote-tasks.json") << nolm::json::to_pretty_string(remote_tasks);
  std::ofstream(home / "servers.json")
      << nlohmann::json::array({{{"id", "B"}, {"name", "Box B"}, {"url", "ws://127.0.0.1:9"}}})
             .dump(2);
  std::ofstream(home / "stall-remote.json")
      << nolm::json::to_string(std::map<std::string, nolm::stalls::RemoteFacts>{{"B", reported}});

  need(fs::exists(home / "sessions" / "index.json"), "no index.json");
  auto tracker = block_on(nolm::stalls::lock_tracker());
  for (auto& [key, list] : lists) {
    list.fetched_at = 1;
    list.tried_at = 1;
    // The largest possible due time keeps a list from coming due however long the benchmark runs.
    list.due_at = std::numeric_limits<int64_t>::max();
    list.settled = true;
    tracker->pr_lists[key] = std::move(list);
  }
  need(tracker->pr_lists.size() == kRepos, "lists not cached");
  return home;
}

const fs::path& home() {
  static const fs::path h = make_home();
  return h;
}

void scan() {
  static nolm::events::EventSink sink;
  block_on(nolm::orchestration::scan_stalls(sink, nolm::runtime::Clock::system()));
}

// Each bot's last pushed rows: its 50 tasks of the offline machine.
void check_rows() {
  auto payloads = block_on(nolm::orchestration::last_bot_stalls());
  need(payloads.size() == kBots, "not every bot has its stalls");
  for (const auto& p : payloads) {
    // Busy and idle tasks both count here, 100 a bot, while only the 50 idle ones may show up as
    // rows.
    need(p["tasks"] == kLocalPerBot + kRemotePerBot, "a bot's tasks are not all counted");
    need(p["rows"].size() == kRemotePerBot, "a bot's idle tasks are not all rows");
  }
  auto tracker = block_on(nolm::stalls::lock_tracker());
  // Later scans would do different work if a scan dropped lists, and the mean over many passes
  // would mix the two.
  need(tracker->pr_lists.size() == kRepos, "the cached lists were dropped");
}

void plain_parse() {
  auto value = read_and_parse(home() / "sessions" / "index.json");
  benchmark::DoNotOptimize(value);
}

void BM_StallScan(benchmark::State& state) {
  for (auto _ : state) scan();
}
BENCHMARK(BM_StallScan)->Unit(benchmark::kMillisecond);

void BM_PlainReadOfIndex(benchmark::State& state) {
  for (auto _ : state) plain_parse();
}
BENCHMARK(BM_PlainReadOfIndex)->Unit(benchmark::kMillisecond);

}  // namespace bench

int main(int argc, char** argv) {
  (void)bench::home();
  bench::scan();
  bench::check_rows();
  // The fixture and a first checked scan are done by now, so neither falls inside a measured
  // iteration.
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  const double scan = bench::seconds_per_pass(bench::scan);
  const double plain = bench::seconds_per_pass(bench::plain_parse);
  bench::check_rows();
  std::printf(
      "stall scan of 2,000 tasks of 20 bots, 50 cached lists: %.3f ms; plain read and parse of "
      "index.json: %.3f ms; ratio %.2f\n",
      scan * 1e3, plain * 1e3, scan / plain);
  std::filesystem::remove_all(bench::home());
  return 0;
}
