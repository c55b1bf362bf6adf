// bench-deps: nolm_server nolm_orchestration nolm_store nolm_records
// The request server under 50 clients at once: each sends list_sessions and
// set_need over "nolm.sock" against an index of 5,000 sessions, and the p50
// and p99 of each kind are printed apart (a read is served from the index's
// stamp cache; every set_need takes the index lock and rewrites the file),
// beside one plain read and DOM parse of "index.json" in the same run. At
// the end every session's need must be the last one its client set.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "events/event_sink.h"
#include "headless_server/command_endpoint.h"
#include "request_line.h"
#include "runtime/runtime.h"
#include "store/data_dir.h"
#include "store/session_index.h"
#include "support/eventually.h"

namespace bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nolm::records::SessionIndexItem;

constexpr int kSessions = 5000;
constexpr int kClients = 50;
constexpr int kRounds = 20;  // per client: a list_sessions and a set_need each

std::string session_id(int i) {
  return "0193f1c2-7a10-7cc4-8a2b-" + std::to_string(100000000000 + i);
}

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
    e.created = "2026-12-19T06:30:12.345Z";
    e.modified = "2026-12-19T07:30:12.345Z";
    e.archived = i % 3 == 0;
    list.push_back(std::move(e));
  }
  return list;
}

bool starts_with(const std::string& text, std::string_view head) {
  return text.compare(0, head.size(), head) == 0;
}

}  // namespace bench

int main() {
  using namespace bench;
  std::string pattern = (fs::temp_directory_path() / "nolm-bench-XXXXXX").string();
  const fs::path home = ::mkdtemp(pattern.data());
  ::setenv("NOLM_HOME", home.c_str(), 1);
  ::unsetenv("NOLM_ENDPOINT");
  nolm::store::forget_data_dir_for_tests();
  if (!nolm::runtime::block_on(nolm::store::save_index(make_sessions()))) return 2;
  const fs::path index = home / "sessions" / "index.json";
  const fs::path socket = home / "nolm.sock";

  static nolm::events::EventSink sink;
  nolm::runtime::Runtime::global().spawn(nolm::server::listen_orchestration_pipe(sink));
  const std::string list_line = "{\"v\":6,\"cmd\":\"list_sessions\",\"all\":true}\n";
  if (!nolm::testing::eventually([&] { return !ask(socket, list_line).empty(); })) {
    std::printf("the server did not answer on %s\n", socket.c_str());
    return 2;
  }

  // One plain read of the file, and the same bytes parsed, as the baseline.
  auto read_start = Clock::now();
  std::ifstream in(index, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  std::chrono::duration<double> read_time = Clock::now() - read_start;
  auto parse_start = Clock::now();
  auto parsed = nlohmann::json::parse(text);
  std::chrono::duration<double> parse_time = Clock::now() - parse_start;

  std::vector<std::vector<double>> reads(kClients), updates(kClients);
  std::atomic<int> failed{0};
  std::vector<std::thread> clients;
  auto started = Clock::now();
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (int r = 0; r < kRounds; ++r) {
        auto t0 = Clock::now();
        std::string listed = ask(socket, list_line);
        auto t1 = Clock::now();
        // Client c owns the sessions c, c + 50, c + 100 …: the last need it
        // sets on each is the one the index must hold.
        const std::string id = session_id((c + kClients * r) % kSessions);
        const std::string need = "need " + std::to_string(c) + "-" + std::to_string(r);
        std::string set = ask(socket, "{\"v\":6,\"cmd\":\"set_need\",\"sessionId\":\"" + id +
                                          "\",\"need\":\"" + need + "\"}\n");
        auto t2 = Clock::now();
        if (!starts_with(listed, "{\"status\":\"listed\"")) ++failed;
        if (!starts_with(set, "{\"status\":\"session\"")) ++failed;
        if (failed == 1 && (!starts_with(listed, "{\"status\":\"listed\"") ||
                            !starts_with(set, "{\"status\":\"session\""))) {
          std::printf("first failure: %.200s | %.200s\n", listed.c_str(), set.c_str());
        }
        reads[c].push_back(std::chrono::duration<double>(t1 - t0).count());
        updates[c].push_back(std::chrono::duration<double>(t2 - t1).count());
      }
    });
  }
  for (auto& client : clients) client.join();
  std::chrono::duration<double> spent = Clock::now() - started;

  std::vector<double> all_reads, all_updates;
  for (int c = 0; c < kClients; ++c) {
    all_reads.insert(all_reads.end(), reads[c].begin(), reads[c].end());
    all_updates.insert(all_updates.end(), updates[c].begin(), updates[c].end());
  }
  nolm::store::forget_index_cache_for_tests();
  auto final_list = nolm::runtime::block_on(nolm::store::load_index());
  int lost = 0;
  if (!final_list) {
    lost = kClients * kRounds;
  } else {
    for (const auto& item : **final_list) {
      int i = std::stoi(item.session_id.substr(item.session_id.size() - 6));
      if (i >= kClients * kRounds) continue;
      const std::string want =
          "need " + std::to_string(i % kClients) + "-" + std::to_string(i / kClients);
      if (!item.need || item.need->text != want) ++lost;
    }
  }

  std::printf("%d sessions (%.2f MB index), %d clients at once, %d rounds each, %.2f s\n",
              kSessions, static_cast<double>(text.size()) / 1e6, kClients, kRounds, spent.count());
  std::printf("plain read of index.json:   %8.3f ms   and its DOM parse %8.3f ms\n",
              read_time.count() * 1e3, parse_time.count() * 1e3);
  std::printf("list_sessions  p50 %8.3f ms   p99 %8.3f ms   p50 %.1fx a read and parse\n",
              percentile(all_reads, 0.5) * 1e3, percentile(all_reads, 0.99) * 1e3,
              percentile(all_reads, 0.5) / (read_time.count() + parse_time.count()));
  std::printf("set_need       p50 %8.3f ms   p99 %8.3f ms   (index lock and a rewrite each)\n",
              percentile(all_updates, 0.5) * 1e3, percentile(all_updates, 0.99) * 1e3);
  std::printf("failed answers %d, updates lost %d: %s\n", failed.load(), lost,
              failed == 0 && lost == 0 ? "exact" : "WRONG");
  std::error_code ec;
  fs::remove_all(home, ec);
  std::fflush(stdout);
  std::_Exit(failed == 0 && lost == 0 ? 0 : 1);
  (void)parsed;
}
