// The real headless server and this test process change one "servers.json",
// as the headless server and the desktop app's registry do: each change is a
// read-modify-write under the servers-file lock, so neither loses the other's
// change, a reader never sees half a file, and a writer killed mid-write
// leaves the old or the new list whole.
#include <signal.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <random>
#include <set>
#include <thread>

#include "events/event_sink.h"
#include "machines/machines.h"
#include "machines/server_list.h"
#include "two_machines_support.h"

namespace nolm::testing {
namespace {

constexpr const char* kRenamed = "aaaaaaaa";

class ServersFileRace : public TwoMachines {
 protected:
  void SetUp() override {
    write_file(
        a_.home / "servers.json",
        json::array({{{"id", kRenamed}, {"name", "x0"}, {"url", "ws://127.0.0.1:9"}}}).dump());
    start(a_);
  }
  json rename(int n) {
    return request(
        a_, {{"cmd", "rename_server"}, {"name", kRenamed}, {"newName", "x" + std::to_string(n)}});
  }
  json servers_file() { return read_json(a_.home / "servers.json"); }
};

// This process's change: one more machine, read and written under the lock.
boost::asio::awaitable<Result<>> add_here(int n, events::EventSink& sink) {
  auto guard = co_await machines::servers_file_lock();
  if (!guard) co_return std::unexpected(guard.error());
  auto list_or = co_await machines::read_servers();
  auto list = CO_TRY(std::move(list_or));
  machines::ServerConfig m;
  m.id = "t" + std::to_string(n);
  m.name = "here-" + std::to_string(n);
  m.url = "ws://127.0.0.1:" + std::to_string(10000 + n);
  list.push_back(std::move(m));
  co_return co_await machines::save_servers(list, sink);
}

TEST_F(ServersFileRace, ChangesOfBothProcessesAreAllKept) {
  ScopedEnv here("NOLM_HOME", a_.home.c_str());
  store::forget_data_dir_for_tests();
  constexpr int kRounds = 40;
  std::atomic<bool> adding = true;
  std::atomic<int> torn_reads = 0;
  // The server renames while this process adds, and a third thread reads
  // the file as it changes.
  std::thread renamer([&] {
    for (int i = 1; i <= kRounds; ++i) {
      json r = rename(i);
      EXPECT_EQ(r["server"]["name"], "x" + std::to_string(i)) << r.dump();
    }
  });
  std::thread reader([&] {
    while (adding) {
      if (!run(machines::read_servers())) ++torn_reads;
    }
  });
  events::EventSink sink;
  for (int i = 0; i < kRounds; ++i) {
    auto added = run(add_here(i, sink));
    EXPECT_TRUE(added) << added.error();
  }
  renamer.join();
  adding = false;
  reader.join();
  EXPECT_EQ(torn_reads, 0);

  json list = servers_file();
  ASSERT_TRUE(list.is_array()) << read_file(a_.home / "servers.json");
  std::set<std::string> ids;
  for (const auto& m : list) ids.insert(m["id"].get<std::string>());
  EXPECT_EQ(ids.size(), static_cast<size_t>(kRounds + 1));
  for (int i = 0; i < kRounds; ++i) EXPECT_TRUE(ids.contains("t" + std::to_string(i))) << i;
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(list[0]["id"], kRenamed);
  EXPECT_EQ(list[0]["name"], "x" + std::to_string(kRounds));
  store::forget_data_dir_for_tests();
}

// The lock is the one file both processes flock: while this process holds
// it, the server's change waits, and it runs on the list this process wrote.
TEST_F(ServersFileRace, ServerWaitsForTheLockThisProcessHolds) {
  ScopedEnv here("NOLM_HOME", a_.home.c_str());
  store::forget_data_dir_for_tests();
  events::EventSink sink;
  std::optional<json> answer;
  {
    std::optional<Result<machines::ServersFileLock>> guard;
    guard.emplace(run(machines::servers_file_lock()));
    ASSERT_TRUE(*guard) << guard->error();
    std::thread renamer([&] { answer = rename(1); });
    // Long enough for the request to reach the lock; the check below holds
    // either way, this only makes the wait likely to be exercised.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(answer);
    auto list = run(machines::read_servers());
    ASSERT_TRUE(list);
    machines::ServerConfig m;
    m.id = "held";
    m.name = "held";
    m.url = "ws://127.0.0.1:10001";
    list->push_back(m);
    ASSERT_TRUE(run(machines::save_servers(*list, sink)));
    EXPECT_FALSE(answer);
    guard.reset();
    renamer.join();
  }
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["server"]["name"], "x1") << answer->dump();
  json list = servers_file();
  ASSERT_EQ(list.size(), 2u) << list.dump();
  EXPECT_EQ(list[0]["name"], "x1");
  EXPECT_EQ(list[1]["id"], "held");
  store::forget_data_dir_for_tests();
}

// A server killed while it rewrites the list leaves one whole list, its
// last written or the one before; the next server reads it.
TEST_F(ServersFileRace, KillMidWriteLeavesAWholeList) {
  std::mt19937 pick(20261228);
  int next = 1;
  for (int round = 0; round < 4; ++round) {
    std::atomic<bool> going = true;
    std::atomic<int> answered = 0;
    std::thread renamer([&] {
      for (int n = next; going; ++n) {
        if (rename(n).contains("server")) answered = n;
      }
    });
    if (!eventually([&] { return answered >= next + 2; })) {
      going = false;
      renamer.join();
      FAIL() << a_.program->stderr_text();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(pick() % 40));
    ::kill(a_.program->pid(), SIGKILL);
    a_.program.reset();
    going = false;
    renamer.join();

    json list = servers_file();
    ASSERT_TRUE(list.is_array() && list.size() == 1) << read_file(a_.home / "servers.json");
    const std::string name = list[0]["name"].get<std::string>();
    const int written = std::stoi(name.substr(1));
    // Every answered rename had been written; one more may have been.
    EXPECT_GE(written, answered.load()) << round;
    EXPECT_LE(written, answered.load() + 1) << round;
    next = written + 1;
    start(a_);
    json listed = request(a_, {{"cmd", "list_servers"}});
    ASSERT_EQ(listed["servers"].size(), 1u) << listed.dump();
    EXPECT_EQ(listed["servers"][0]["name"], name);
  }
}

}  // namespace
}  // namespace nolm::testing
