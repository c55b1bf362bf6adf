// bench-deps: nolm_orchestration nolm_bots nolm_store nolm_records
// The bookkeeping of a merge: the touched tasks of a location over an index
// of 5,000 sessions, 50 of them bot tasks on that location (and as many
// sessions there of no bot), p50 and p99 of 200 rounds; beside the same
// list built by asking task_bot of each session there (each call reading
// "bots.json" and the index) and one plain read of "index.json", in the
// same run. Every round must find the 50 tasks.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bots/bot_lookups.h"
#include "bots/session_notes.h"
#include "orchestration/merge_pr.h"
#include "plain_read.h"
#include "runtime/runtime.h"
#include "scratch_home.h"
#include "store/session_index.h"
#include "store/session_queries.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nolm::records::SessionIndexItem;

constexpr int kSessions = 5000;
constexpr int kBotTasks = 50;
constexpr int kRounds = 200;
const std::string kLocation = "/home/user/code/project-0";

std::string session_id(int i) {
  return "0193f1c2-7a10-7cc4-8a2b-" + std::to_string(100000000000 + i);
}

nolm::store::SessionList make_sessions(const std::string& bot_folder) {
  nolm::store::SessionList list;
  for (int i = 0; i < kSessions; ++i) {
    SessionIndexItem e;
    e.session_id = session_id(i);
    e.project_path = "/home/user/code/project-" + std::to_string(i % 40);
    e.cwd = e.project_path + "/.claude/worktrees/w" + std::to_string(i);
    e.title = "Fix the flaky upload test and tidy the retry logic " + std::to_string(i);
    e.model = "claude-opus-4";
    e.created = "2026-12-19T06:30:12.345Z";
    e.modified = "2026-12-19T07:30:12.345Z";
    e.archived = i % 3 == 0;
    if (i == 0) {
      e.cwd = bot_folder;
      e.project_path = bot_folder;
      e.archived = false;
    } else if (i <= 2 * kBotTasks) {
      // On the location: the odd ones under the bot's chat.
      e.project_path = kLocation;
      e.archived = false;
      if (i % 2 == 1) e.parent_session_id = session_id(0);
    }
    list.push_back(std::move(e));
  }
  return list;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
}

// The touched tasks as task_bot alone finds them: one call a session.
boost::asio::awaitable<size_t> one_by_one() {
  auto open = co_await nolm::store::list_sessions_by_archived(false);
  size_t found = 0;
  if (!open) co_return found;
  for (const auto& e : *open) {
    if (!nolm::bots::same_path(e.project_path, kLocation) &&
        !nolm::bots::same_path(e.cwd, kLocation))
      continue;
    found += co_await nolm::bots::task_bot(e);
  }
  co_return found;
}

}  // namespace

int main() {
  const char* home = nolm::bench::use_scratch_home("merge-bookkeeping");
  if (!home) return 2;
  const fs::path bot_folder = fs::path(home) / "bots" / "b1";
  fs::create_directories(bot_folder);
  {
    std::FILE* f = std::fopen((fs::path(home) / "bots.json").c_str(), "w");
    if (!f) return 2;
    std::fprintf(f,
                 R"([{"id":"b1","name":"Ada","path":"%s","created":"2026-01-02T03:04:05+00:00"}])",
                 bot_folder.c_str());
    std::fclose(f);
  }
  if (!nolm::runtime::block_on(nolm::store::save_index(make_sessions(bot_folder.string()))))
    return 2;

  // The plain read's p50 over a few reads, so one cold read does not set it.
  std::string index_text;
  std::vector<double> reads;
  for (int r = 0; r < 20; ++r) {
    auto read_start = Clock::now();
    index_text = bench::read_whole(fs::path(home) / "sessions" / "index.json");
    reads.push_back(std::chrono::duration<double, std::milli>(Clock::now() - read_start).count());
  }
  const double read_ms = percentile(reads, 0.5);

  std::vector<double> ours, separate;
  for (int r = 0; r < kRounds; ++r) {
    auto t0 = Clock::now();
    auto touched = nolm::runtime::block_on(
        nolm::orchestration::merge_touched_tasks(kLocation, 5, std::nullopt));
    ours.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (touched.size() != kBotTasks) {
      std::printf("wrong answer: %zu tasks\n", touched.size());
      return 1;
    }
    if (r % 10 != 0) continue;  // the slow form a tenth as often
    auto t1 = Clock::now();
    const size_t found = nolm::runtime::block_on(one_by_one());
    separate.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t1).count());
    if (found != kBotTasks) {
      std::printf("wrong answer one by one: %zu tasks\n", found);
      return 1;
    }
  }
  std::printf(
      "merge bookkeeping over %d sessions (%zu bytes of index), %d bot tasks on the location:\n"
      "  touched tasks (one read of each file)   p50 %.2f ms  p99 %.2f ms\n"
      "  task_bot for each session there          p50 %.2f ms  p99 %.2f ms  (%.3gx)\n"
      "  plain read of index.json                 p50 %.3f ms  (touched tasks %.3gx)\n",
      kSessions, index_text.size(), kBotTasks, percentile(ours, 0.5), percentile(ours, 0.99),
      percentile(separate, 0.5), percentile(separate, 0.99),
      percentile(separate, 0.5) / percentile(ours, 0.5), read_ms, percentile(ours, 0.5) / read_ms);
  return 0;
}
