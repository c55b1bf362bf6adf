// bench-deps: nolm_server nolm_orchestration nolm_bots nolm_store nolm_records
// list_bots over "nolm.sock" for 20 bots over an index of 5,000 sessions
// (each bot with a chat and tasks below it), p50 and p99 of 200 requests
// one after the other, beside one plain read of "bots.json" and "index.json"
// in the same run. Every answer must list the 20 bots with their tasks.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bots/bot_making.h"
#include "events/event_sink.h"
#include "headless_server/command_endpoint.h"
#include "plain_read.h"
#include "request_line.h"
#include "runtime/runtime.h"
#include "store/data_dir.h"
#include "store/session_index.h"
#include "support/eventually.h"

namespace bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nolm::records::SessionIndexItem;

constexpr int kBots = 20;
constexpr int kSessions = 5000;
constexpr int kTasksPerBot = 10;
constexpr int kRequests = 200;

// The offset keeps the last group at twelve digits: 0 gives 100000000000 and 4999 gives
// 100000004999. The same number gives the same id each time, which lets a task name its parent by
// number alone.
std::string session_id(int i) {
  return "0193f1c2-7a10-7cc4-8a2b-" + std::to_string(100000000000 + i);
}

// Needs at least kBots entries in bots, since bots[i] is not range checked. Items 0 to 19 become
// chats, 20 to 219 tasks, and 220 to 4999 stay ordinary sessions.
nolm::store::SessionList make_sessions(const std::vector<nolm::bots::Bot>& bots) {
  nolm::store::SessionList list;
  for (int i = 0; i < kSessions; ++i) {
    SessionIndexItem e;
    e.session_id = session_id(i);
    e.project_path = "/home/user/code/project-" + std::to_string(i % 40);
    e.cwd = e.project_path + "/.claude/worktrees/amber-teal";
    e.title = "Fix the flaky upload test and tidy the retry logic " + std::to_string(i);
    e.model = "claude-opus-4";
    e.created = "2026-12-19T06:30:12.345Z";
    e.modified = "2026-12-19T07:30:12.345Z";
    // Holds only for the ordinary sessions, such as 222; the branches below clear it again for
    // chats and tasks.
    e.archived = i % 3 == 0;
    // The first sessions are the bots' chats, the next ones their tasks.
    if (i < kBots) {
      e.cwd = bots[i].path;
      e.archived = false;
    } else if (i < kBots * (1 + kTasksPerBot)) {
      // The remainder deals the tasks out in turn: item 45 goes under chat 5, and items 20 to 219
      // give each chat exactly ten.
      e.parent_session_id = session_id(i % kBots);
      e.archived = false;
    }
    list.push_back(std::move(e));
  }
  return list;
}

}  // namespace bench

int main() {
  using namespace bench;
  std::string pattern = (fs::temp_directory_path() / "nolm-bench-XXXXXX").string();
  const fs::path home = ::mkdtemp(pattern.data());
  ::setenv("NOLM_HOME", home.c_str(), 1);
  ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
  ::unsetenv("NOLM_ENDPOINT");
  // Comes after NOLM_HOME is set and before the first store call, so that no directory remembered
  // earlier is used.
  nolm::store::forget_data_dir_for_tests();
  // The default bot counts among the twenty.
  if (!nolm::runtime::block_on(nolm::bots::make_first_bot())) return 2;
  // Starts at 1 because make_first_bot already made one, so 19 more are added.
  for (int i = 1; i < kBots; ++i) {
    if (!nolm::runtime::block_on(nolm::bots::add_bot("Bot " + std::to_string(i), std::nullopt)))
      return 2;
  }
  auto bots = nolm::runtime::block_on(nolm::bots::read_bots_file());
  // Guards the indexing in make_sessions. Exit status 2 stands for a failed setup, 1 for wrong
  // answers.
  if (!bots || bots->size() != kBots) return 2;
  // Saved before the listener is spawned, so even the first request finds the full index.
  if (!nolm::runtime::block_on(nolm::store::save_index(make_sessions(*bots)))) return 2;
  const fs::path socket = home / "nolm.sock";

  // Static, so that it lives as long as the process: the spawned listener is still running when
  // main ends.
  static nolm::events::EventSink sink;
  nolm::runtime::Runtime::global().spawn(nolm::server::listen_orchestration_pipe(sink));
  const std::string line = "{\"v\":17,\"cmd\":\"list_bots\"}\n";
  std::string first;
  // The listener may not have its socket up yet, so the request is repeated until an answer comes.
  // That answer stays in first and is what the timed ones are compared with.
  nolm::testing::eventually([&] { return !(first = ask(socket, line)).empty(); });
  // With exceptions off, bad or empty text gives a discarded value, which the is_object tests
  // below turn into a wrong answer.
  auto answer = nlohmann::json::parse(first, nullptr, false);
  size_t tasks = 0;
  if (answer.is_object() && answer.contains("bots")) {
    for (const auto& bot : answer["bots"]) tasks += bot["tasks"].size();
  }
  // The object test must come first, as indexing by key is only valid on an object. A missing
  // "bots" then counts as size 0 and fails; a full answer has 20 bots and 200 tasks.
  if (!answer.is_object() || answer["bots"].size() != kBots || tasks != kBots * kTasksPerBot) {
    std::printf("wrong answer: %.300s\n", first.c_str());
    return 1;
  }

  auto read_start = Clock::now();
  const std::string bots_text = read_whole(home / "bots.json");
  const std::string index_text = read_whole(home / "sessions" / "index.json");
  std::chrono::duration<double> read_time = Clock::now() - read_start;

  std::vector<double> times;
  int wrong = 0;
  for (int r = 0; r < kRequests; ++r) {
    auto t0 = Clock::now();
    std::string listed = ask(socket, line);
    times.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    // Compared after the clock has stopped, so the comparison is not part of the measured time.
    if (listed != first) ++wrong;
  }
  std::printf("%d bots, %d sessions (%.2f MB index), %zu tasks listed\n", kBots, kSessions,
              static_cast<double>(index_text.size()) / 1e6, tasks);
  std::printf("plain read of bots.json and index.json: %8.3f ms\n", read_time.count() * 1e3);
  std::printf("list_bots  p50 %8.3f ms   p99 %8.3f ms   p50 %.1fx the plain read\n",
              percentile(times, 0.5) * 1e3, percentile(times, 0.99) * 1e3,
              percentile(times, 0.5) / read_time.count());
  std::printf("answers that differed from the first: %d\n", wrong);
  std::error_code ec;
  fs::remove_all(home, ec);
  // _Exit does not flush stdio, so without this the figures could be lost when the output goes to
  // a pipe or file.
  std::fflush(stdout);
  // Leaves without running static destructors, which the listener on the runtime's threads could
  // otherwise run into.
  std::_Exit(wrong == 0 ? 0 : 1);
}
