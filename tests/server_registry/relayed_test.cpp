// Machines another server shares, reached through it: D (a real headless
// server reached at its address, sharing on) lists E, a third server, and
// A, this machine's own. The registry runs in this process.
#include <algorithm>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "machines/server_list.h"
#include "machines/server_names.h"
#include "runtime/oneshot.h"
#include "server_registry/registry_fixture.h"
#include "server_registry/relayed.h"
#include "server_registry/transfer.h"

namespace nolm::testing {
namespace {

using servers::ServerStatus;
using namespace std::chrono_literals;

void write_private_file(const fs::path& path, const std::string& text) {
  write_file(path, text);
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
}

class Relayed : public Registry {
 protected:
  void SetUp() override {
    e_.name = "e";
    e_.home = scratch_ / "home-e";
    e_.user = scratch_ / "user-e";
    fs::create_directories(e_.home);
    fs::create_directories(e_.user);
    start(a_);
    start(e_);
    // D is b_: it shares E and A under the ids "e1" and "a1".
    write_private_file(b_.home / "settings.json", R"({"shareMachines": true})");
    write_private_file(b_.home / "servers.json",
                       json::array({{{"id", "e1"}, {"name", "eee"}, {"url", e_.url()}},
                                    {{"id", "a1"}, {"name", "aaa"}, {"url", a_.url()}}})
                           .dump(2));
    write_private_file(b_.home / "credentials.json",
                       json({{"server:e1", e_.token}, {"server:a1", a_.token}}).dump());
    start(b_);
    start_registry({.carrier_poll = 100ms});
    add_c();  // D, as "cee"
    ASSERT_TRUE(eventually([&] { return status_is(c_id_, ServerStatus::Connected); }));
    e_id_ = machines::relayed_server_id(c_id_, "e1");
    a_id_ = machines::relayed_server_id(c_id_, "a1");
    ASSERT_TRUE(eventually([&] { return view(e_id_) && view(a_id_); }));
  }
  void TearDown() override {
    servers::reset_registry_for_tests();
    if (e_.program) e_.program.reset();
  }

  ServerUnderTest e_;
  std::string e_id_, a_id_;
};

TEST_F(Relayed, ASharedMachineIsAddedOffAndSwitchedOnReachesItThroughItsServer) {
  auto shown = *view(e_id_);
  EXPECT_FALSE(shown.on);
  EXPECT_EQ(shown.name, "eee");
  EXPECT_EQ(shown.via, c_id_);
  EXPECT_EQ(shown.status, ServerStatus::Disconnected);

  switch_server(e_id_, true);
  ASSERT_TRUE(eventually([&] { return status_is(e_id_, ServerStatus::Connected); }))
      << view(e_id_)->error.value_or("");
  // Calls reach E: its own share state, which lists nothing.
  auto answer = run(servers::call_server(e_id_, "share_machines", json::object()));
  ASSERT_TRUE(answer) << answer.error().dump();
  EXPECT_EQ((*answer)["machines"], json::array());

  // Files: the query's "via" sends them on to E; a file D does not have.
  const fs::path folder = e_.home / "attachments" / "x";
  fs::create_directories(folder);
  write_file(folder / "only-e.txt", "from e");
  const std::string path = fs::canonical(folder / "only-e.txt").string();
  auto fetched = run(servers::fetch_server_file(std::nullopt, e_id_, path));
  ASSERT_TRUE(fetched) << fetched.error();
  EXPECT_EQ(fetched->body, "from e");
  // The same path asked of D itself is not there.
  auto direct = run(servers::fetch_server_file(std::nullopt, c_id_, path));
  EXPECT_FALSE(direct);
  const fs::path up = scratch_ / "up.txt";
  write_file(up, "uploaded");
  auto stored = run(servers::upload_to_server(e_id_, up, "u"));
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_TRUE(fs::path(*stored).string().starts_with(e_.home.string())) << *stored;
  EXPECT_EQ(slurp(fs::path(*stored)), "uploaded");
  auto base = servers::server_http_base(e_id_);
  ASSERT_TRUE(base);
  EXPECT_EQ(base->via, "e1");
  EXPECT_EQ(servers::server_route_url(*base, "/file", "path", "a&via=b"),
            base->base + "/file?via=e1&path=a%26via%3Db");

  // D gone: E's link ends with it. Switched on again while D is down, E is
  // told its carrier is down, once, and looked at every poll.
  events::EventCapture going(sink_);
  b_.program.reset();
  ASSERT_TRUE(eventually([&] { return !status_is(e_id_, ServerStatus::Connected); }));
  ASSERT_TRUE(eventually([&] { return !status_is(c_id_, ServerStatus::Connected); }));
  // Lists go out in the order they were taken: once one shows E's link
  // ended, none taken while it was up is still to come.
  ASSERT_TRUE(eventually([&] {
    auto seen = statuses_of(going, e_id_);
    return std::ranges::find_if(seen, [](const auto& s) { return s != "connected"; }) != seen.end();
  }));
  events::EventCapture events(sink_);
  switch_server(e_id_, false);
  switch_server(e_id_, true);
  ASSERT_TRUE(eventually([&] {
    auto v = view(e_id_);
    return v && v->status == ServerStatus::Disconnected &&
           v->error == std::optional<std::string>("Its server is not connected.");
  }));
  for (const auto& status : statuses_of(events, e_id_)) EXPECT_NE(status, "connected");
  // D back on its port: E follows without growing waits.
  const auto port = b_.port;
  start(b_);
  if (b_.port == port) {
    EXPECT_TRUE(eventually([&] { return status_is(e_id_, ServerStatus::Connected); }, 30s));
  }
}

TEST_F(Relayed, AMachineAlsoReachedDirectlyOrThisMachineItselfIsRetired) {
  // This machine's own server shared back to it.
  switch_server(a_id_, true);
  ASSERT_TRUE(eventually([&] {
    auto lock = servers::servers_lock();
    auto* e = servers::find_entry(a_id_);
    return e && e->superseded && !e->task;
  }));
  EXPECT_EQ(view(a_id_)->status, ServerStatus::Disconnected);

  // E added by its address too: the relayed entry retires at its first connection.
  auto added =
      run(servers::add_server_command(e_.url(), e_.token, std::string("direct-e"), std::nullopt));
  ASSERT_TRUE(added) << added.error();
  const std::string direct = (*added)["id"].get<std::string>();
  ASSERT_TRUE(eventually([&] { return status_is(direct, ServerStatus::Connected); }));
  events::EventCapture events(sink_);
  switch_server(e_id_, true);
  ASSERT_TRUE(eventually([&] {
    auto lock = servers::servers_lock();
    auto* e = servers::find_entry(e_id_);
    return e && e->superseded && !e->task;
  }));
  for (const auto& status : statuses_of(events, e_id_)) EXPECT_NE(status, "connected");
  EXPECT_TRUE(run(servers::relayed_target_known(std::string(16, '0'))) == false);

  // D switched off: its relayed entries go.
  switch_server(c_id_, false);
  EXPECT_FALSE(view(e_id_));
  EXPECT_FALSE(view(a_id_));
}

// A server added by its address while it is reached through another one:
// the relayed entry gives way at once, not at its next connection.
TEST_F(Relayed, AddingAServerByItsAddressRetiresItsConnectedRelayedEntry) {
  switch_server(e_id_, true);
  ASSERT_TRUE(eventually([&] { return status_is(e_id_, ServerStatus::Connected); }))
      << view(e_id_)->error.value_or("");
  auto added =
      run(servers::add_server_command(e_.url(), e_.token, std::string("direct-e"), std::nullopt));
  ASSERT_TRUE(added) << added.error();
  auto lock = servers::servers_lock();
  auto* relayed = servers::find_entry(e_id_);
  ASSERT_TRUE(relayed);
  EXPECT_TRUE(relayed->superseded);
  EXPECT_FALSE(relayed->task);
  EXPECT_NE(relayed->status, ServerStatus::Connected);
}

// Relayed entries that reach the server of a token: closed and retired
// together, and no other entry touched.
TEST(RelayedDuplicates, EntriesThatReachTheTokensServerAreClosedAndSuperseded) {
  using namespace servers;
  const std::string key = machines::server_identity("tok-c");
  struct Case {
    std::string id;
    bool relayed;
    std::optional<std::string> identity;
    bool closed;
  };
  const std::vector<Case> cases = {
      {"via-same", true, key, true},
      {"via-other", true, machines::server_identity("tok-d"), false},
      {"via-untold", true, std::nullopt, false},
      {"direct-same", false, key, false},
  };
  std::vector<runtime::OneshotReceiver<Reply>> waiting;
  {
    auto lock = servers_lock();
    for (const auto& c : cases) {
      ServerEntry e;
      e.config.id = c.id;
      e.config.name = "name " + c.id;
      e.config.off = true;  // no connection task of its own
      if (c.relayed) e.via = std::make_pair(std::string("carrier"), c.id);
      e.facts.emplace();
      e.facts->identity = c.identity;
      e.status = ServerStatus::Connected;
      e.link = std::make_pair(std::string("ws://127.0.0.1:9"), std::string("tok-c"));
      e.error = "kept";
      e.stage = ConnectStage::Finding;
      auto [slot, answer] = runtime::make_oneshot<Reply>();
      e.pending.emplace(7, std::move(slot));
      waiting.push_back(std::move(answer));
      servers_table().push_back(std::move(e));
    }
    reset_relay_twins("tok-c");
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.id);
    {
      auto lock = servers_lock();
      const ServerEntry* e = find_entry(c.id);
      ASSERT_TRUE(e);
      EXPECT_EQ(e->superseded, c.closed);
      EXPECT_EQ(e->status, c.closed ? ServerStatus::Disconnected : ServerStatus::Connected);
      EXPECT_EQ(e->link.has_value(), !c.closed);
      EXPECT_EQ(e->pending.empty(), c.closed);
      EXPECT_EQ(e->error, "kept");
      EXPECT_EQ(e->stage, ConnectStage::Finding);
    }
    if (!c.closed) continue;
    auto answer = nolm::testing::run(waiting[i].recv());
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer,
              Reply(std::unexpected(nlohmann::json("lost the connection to name via-same"))));
  }
  reset_registry_for_tests();
}

}  // namespace
}  // namespace nolm::testing
