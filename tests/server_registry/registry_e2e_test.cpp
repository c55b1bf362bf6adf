// The registry in this test process as the desktop app runs it, against
// real headless servers on loopback: A is this machine's (data directory
// H, which the registry shares), C another one reached at its address.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>

#include "headless_server/tls_front.h"
#include "relay_bridge/network_watch.h"
#include "server_registry/recording_server.h"
#include "server_registry/registry_fixture.h"
#include "store/credentials.h"

namespace nolm::testing {
namespace {

using servers::ServerStatus;
using namespace std::chrono_literals;

bool ended(const std::string& id) {
  auto lock = servers::servers_lock();
  const servers::ServerEntry* e = servers::find_entry(id);
  return e && e->ended;
}

TEST_F(Registry, StartsThisMachinesServerAndConnectsToIt) {
  events::EventCapture events(sink_);
  start_registry({.executable = program_path("nolm-app")});
  ASSERT_TRUE(eventually([] { return status_is("local", ServerStatus::Connected); }, 40s))
      << (view("local") ? view("local")->error.value_or("") : "no local entry");
  const fs::path autostart = scratch_ / "user-t" / ".config" / "autostart" / "Nolm.desktop";
  EXPECT_TRUE(fs::exists(autostart));
  EXPECT_NE(slurp(autostart).find("--serve"), std::string::npos);
  // The local link is the app's link to its server: calls reach it.
  auto answer = run(servers::call_server("local", "share_machines", json::object()));
  EXPECT_TRUE(answer) << answer.error().dump();
  bool told = false;
  for (const auto& e : events.events()) {
    if (e.name == "local_server_changed" && e.payload.find("\"connected\"") != std::string::npos)
      told = true;
  }
  EXPECT_TRUE(told);
}

// A page that loads after the local link opened missed the live state that
// came with it; its reconnect hands the local server's state on again while
// the local link stays as it was.
TEST_F(Registry, ReconnectingTellsThisMachinesLiveStateAgainAndKeepsItsLink) {
  start(a_);
  start_registry();
  ASSERT_TRUE(eventually([] { return status_is("local", ServerStatus::Connected); }, 40s));
  events::EventCapture events(sink_);
  servers::reconnect_all_servers();
  std::optional<json> told;
  ASSERT_TRUE(eventually([&] {
    for (const auto& e : events.events()) {
      if (e.name != "server_event") continue;
      auto p = json::parse(e.payload);
      if (p["event"] == "live_state" && p["server"] == "local") told = p["payload"];
    }
    return told.has_value();
  }));
  EXPECT_TRUE((*told)["asks"].is_array()) << told->dump();
  // The link never left "connected". The list may be shown more than once:
  // the server's first "reload_servers" to its new host can come this late.
  const auto statuses = statuses_of(events, "local");
  EXPECT_FALSE(statuses.empty());
  EXPECT_TRUE(std::ranges::all_of(statuses, [](const std::string& s) { return s == "connected"; }))
      << ::testing::PrintToString(statuses);
}

// The live state is asked of this machine's server with null arguments, and
// its answer goes to the page as that server's "live_state" event.
TEST_F(Registry, ReconnectingAsksThisMachinesLiveStateWithNullArguments) {
  RecordingServer here;
  stand_in_for_local(here.port());
  start_registry({.executable = "/nonexistent/nolm-app"});
  ASSERT_TRUE(eventually([] { return status_is("local", ServerStatus::Connected); }));
  events::EventCapture events(sink_);
  servers::reconnect_all_servers();
  std::optional<json> asked;
  ASSERT_TRUE(eventually([&] {
    for (const auto& frame : here.frames())
      if (frame.value("cmd", "") == "live_state") asked = frame;
    return asked.has_value();
  }));
  ASSERT_TRUE(asked->contains("args")) << asked->dump();
  EXPECT_TRUE((*asked)["args"].is_null()) << asked->dump();
  ASSERT_TRUE(eventually([&] {
    for (const auto& e : events.events()) {
      if (e.name == "server_event" &&
          json::parse(e.payload) ==
              json{{"event", "live_state"}, {"payload", json::object()}, {"server", "local"}})
        return true;
    }
    return false;
  }));
}

// This machine's server started again on another port (its own was taken
// meanwhile): the window finds it by "serve-port", read again on every pass.
TEST_F(Registry, ThisMachinesServerBackOnAnotherPortIsFoundByItsServePort) {
  start(a_);
  start_registry({.start_local = false});
  ASSERT_TRUE(eventually([] { return status_is("local", ServerStatus::Connected); }, 40s))
      << (view("local") ? view("local")->error.value_or("") : "no local entry");
  const std::uint16_t first = a_.port;
  a_.program.reset();
  ASSERT_TRUE(eventually([] { return !status_is("local", ServerStatus::Connected); }, 40s));
  // The old port held while the server starts, so it takes another.
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  at.sin_port = htons(first);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&at), sizeof at), 0) << std::strerror(errno);
  ASSERT_EQ(::listen(holder, 1), 0);
  start(a_);
  ::close(holder);
  ASSERT_NE(a_.port, first);
  ASSERT_TRUE(eventually([] { return status_is("local", ServerStatus::Connected); }, 40s))
      << (view("local") ? view("local")->error.value_or("") : "no local entry");
  auto answer = run(servers::call_server("local", "share_machines", json::object()));
  EXPECT_TRUE(answer) << answer.error().dump();
}

TEST_F(Registry, AStaleServerIsRestartedFromTheCurrentProgram) {
  // A server started from an older copy of the program: its stamp differs.
  const fs::path old = scratch_ / "old-nolm-app";
  fs::copy_file(program_path("nolm-app"), old);
  fs::permissions(old, fs::perms::owner_all);
  {
    Program stale = start_program_at(old.string(), {"--serve"},
                                     environment_with({{"NOLM_HOME", a_.home.string()},
                                                       {"HOME", (scratch_ / "user-t").string()}}),
                                     scratch_ / "stale.err");
    ASSERT_TRUE(stale.wait_for_output("listening on")) << stale.stderr_text();
    events::EventCapture events(sink_);
    start_registry({.executable = program_path("nolm-app")});
    // It is asked to restart when idle, ends, and the current one connects.
    EXPECT_GE(stale.wait(40s), 0) << stale.stderr_text();
    ASSERT_TRUE(eventually(
        [] {
          auto v = view("local");
          return v && v->status == ServerStatus::Connected && !v->restarting;
        },
        40s));
    // The notice may follow the status that shows the new connection.
    EXPECT_TRUE(eventually([&] {
      for (const auto& e : events.events()) {
        if (e.payload.find("The server on this machine restarted.") != std::string::npos)
          return true;
      }
      return false;
    }));
  }
}

TEST_F(Registry, CallsToAServerAndWhatALostLinkDoesToThem) {
  start(a_);
  start(b_);
  start_registry();
  add_c();
  ASSERT_TRUE(eventually([&] { return status_is(c_id_, ServerStatus::Connected); }));
  EXPECT_EQ(read_json(a_.home / "servers.json")[0]["name"], "cee");

  // Ids rise; the answers come back to their own calls.
  std::vector<std::future<servers::Reply>> calls;
  for (int i = 0; i < 20; ++i)
    calls.push_back(std::async(std::launch::async, [&] {
      return run(servers::call_server(c_id_, "share_machines", json::object()));
    }));
  for (auto& c : calls) {
    auto r = c.get();
    EXPECT_TRUE(r && r->is_object()) << (r ? r->dump() : r.error().dump());
  }

  // A call waiting on a server that stopped answering fails when its link
  // is lost; calls meanwhile fail at once.
  ASSERT_TRUE(b_.program->pause());
  auto waiting = std::async(std::launch::async, [&] {
    return run(servers::call_server(c_id_, "share_machines", json::object()));
  });
  std::this_thread::sleep_for(200ms);  // time for the call to be on its way
  b_.program.reset();                  // SIGKILL
  auto lost = waiting.get();
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error(), "lost the connection to cee");
  ASSERT_TRUE(eventually([&] { return !status_is(c_id_, ServerStatus::Connected); }));
  auto at_once = run(servers::call_server(c_id_, "share_machines", json::object()));
  ASSERT_FALSE(at_once);
  EXPECT_EQ(at_once.error(), "cee is not connected");
  // The link that ended by itself marked its entry ended.
  EXPECT_TRUE(ended(c_id_));

  // Back on the same port: the task dials it again, and the new link is
  // not ended.
  const auto port = b_.port;
  start(b_);
  if (b_.port == port) {
    EXPECT_TRUE(eventually([&] { return status_is(c_id_, ServerStatus::Connected); }, 30s));
    EXPECT_FALSE(ended(c_id_));
  }
}

TEST_F(Registry, TicketsCancelBeforeAndWhileACallWaits) {
  start(a_);
  start(b_);
  start_registry();
  add_c();
  ASSERT_TRUE(eventually([&] { return status_is(c_id_, ServerStatus::Connected); }));
  servers::cancel_call_ticket("early");
  auto before = run(servers::call_server(c_id_, "share_machines", json::object(), "early"));
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error(), "cancelled");

  ASSERT_TRUE(b_.program->pause());
  auto waiting = std::async(std::launch::async, [&] {
    return run(servers::call_server(c_id_, "share_machines", json::object(), "late"));
  });
  std::this_thread::sleep_for(200ms);  // time for the call to be on its way
  servers::cancel_call_ticket("late");
  auto during = waiting.get();
  ASSERT_FALSE(during);
  EXPECT_EQ(during.error(), "cancelled");
  b_.program->resume();
  // The server still answers later calls on the same link.
  auto after = run(servers::call_server(c_id_, "share_machines", json::object(), "after"));
  EXPECT_TRUE(after) << after.error().dump();
  servers::cancel_call_ticket("after");  // answered already: nothing to cancel
}

TEST_F(Registry, NothingListeningKeepsRetrying) {
  write_file(
      a_.home / "servers.json",
      json::array({{{"id", "dead0001"}, {"name", "dead"}, {"url", "ws://127.0.0.1:9"}}}).dump());
  events::EventCapture events(sink_);
  start_registry({.executable = "/nonexistent/nolm-app"});
  // Connecting again after each failure, the error of the last one shown.
  ASSERT_TRUE(eventually([&] {
    int failures = 0;
    for (const auto& e : events.events()) {
      if (e.name == "servers_changed" &&
          e.payload.find("could not reach ws://127.0.0.1:9") != std::string::npos)
        ++failures;
    }
    return failures >= 3;
  }));
  auto v = view("dead0001");
  ASSERT_TRUE(v);
  EXPECT_NE(v->status, ServerStatus::Connected);
}

TEST_F(Registry, AnUnreadableListIsLeftByteForByte) {
  const std::string garbage = "[{\"id\": \"x\", \"name\": 3}";
  write_file(a_.home / "servers.json", garbage);
  start_registry({.executable = "/nonexistent/nolm-app"});
  auto persisted = run(servers::persist_servers());
  ASSERT_FALSE(persisted);
  EXPECT_TRUE(persisted.error().starts_with("servers.json could not be read: "))
      << persisted.error();
  EXPECT_EQ(read_file(a_.home / "servers.json"), garbage);
  // Mended by hand and reloaded, it is read and written again.
  write_file(
      a_.home / "servers.json",
      json::array(
          {{{"id", "fixed001"}, {"name", "fixed"}, {"url", "ws://127.0.0.1:9"}, {"off", true}}})
          .dump());
  run(servers::reload_servers_from_disk());
  ASSERT_TRUE(view("fixed001"));
  EXPECT_TRUE(run(servers::persist_servers()));
  EXPECT_EQ(read_json(a_.home / "servers.json")[0]["id"], "fixed001");
}

TEST_F(Registry, AMachineTheServerAddedSurvivesTheRegistrysNextWrite) {
  write_file(
      a_.home / "servers.json",
      json::array(
          {{{"id", "known001"}, {"name", "known"}, {"url", "ws://127.0.0.1:9"}, {"off", true}}})
          .dump());
  start(b_);
  // No link to this machine's server: it starts nothing, and goes.
  start_registry({.executable = "/nonexistent/nolm-app"});
  ASSERT_TRUE(view("known001"));
  {
    auto lock = servers::servers_lock();
    auto& entries = servers::servers_table();
    std::erase_if(entries, [](servers::ServerEntry& e) {
      if (e.config.id != "local") return false;
      if (e.task) e.task->abort();
      return true;
    });
  }
  // The headless server adds a machine while no app is linked to it.
  start(a_);
  json added = request(
      a_, {{"cmd", "add_server"}, {"address", b_.url()}, {"token", b_.token}, {"name", "from-a"}});
  ASSERT_TRUE(added.contains("server")) << added.dump();
  // The registry renames its own entry and writes the list it holds.
  auto registry = servers::find_server_view("known001");
  ASSERT_TRUE(registry);
  {
    auto lock = servers::servers_lock();
    servers::find_entry("known001")->config.name = "renamed";
  }
  ASSERT_TRUE(run(servers::persist_servers()));
  json list = read_json(a_.home / "servers.json");
  ASSERT_EQ(list.size(), 2u) << list.dump();
  EXPECT_EQ(list[0]["name"], "renamed");
  EXPECT_EQ(list[1]["name"], "from-a");
  // And the table took it in.
  EXPECT_TRUE(view(list[1]["id"].get<std::string>()));
}

TEST_F(Registry, ServerRequestsOfThisMachinesServerAreAnsweredFromTheTable) {
  start(a_);
  start(b_);
  start_registry();
  ASSERT_TRUE(eventually([] { return status_is("local", ServerStatus::Connected); }, 40s))
      << (view("local") ? view("local")->error.value_or("") : "no local entry");

  // Added through A's endpoint: A hands it to the registry, which checks,
  // stores and connects it.
  json added = request(
      a_, {{"cmd", "add_server"}, {"name", "cee"}, {"address", b_.url()}, {"token", b_.token}});
  ASSERT_EQ(added["status"], "server") << added.dump();
  const std::string id = added["server"]["id"];
  ASSERT_TRUE(eventually([&] { return status_is(id, ServerStatus::Connected); }));
  EXPECT_EQ(read_json(a_.home / "servers.json")[0]["name"], "cee");
  EXPECT_EQ(stored_token(id), b_.token);
  json listed = request(a_, {{"cmd", "list_servers"}});
  ASSERT_EQ(listed["status"], "servers") << listed.dump();
  ASSERT_EQ(listed["servers"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["servers"][0]["status"], "connected") << listed.dump();

  // A request on that machine, through A: answered by B over the
  // registry's link.
  json sessions = on_machine(a_, "cee", {{"cmd", "list_sessions"}});
  EXPECT_EQ(sessions["status"], "listed") << sessions.dump();

  // Renamed: the entry keeps its link.
  events::EventCapture events(sink_);
  json renamed = request(a_, {{"cmd", "rename_server"}, {"name", "cee"}, {"newName", "sea"}});
  EXPECT_NE(renamed["status"], "error") << renamed.dump();
  EXPECT_EQ(view(id)->name, "sea");
  EXPECT_EQ(read_json(a_.home / "servers.json")[0]["name"], "sea");
  for (const auto& status : statuses_of(events, id)) EXPECT_EQ(status, "connected");

  // Off: disconnected and written so; on: connected again.
  json off = request(a_, {{"cmd", "set_server_on"}, {"name", "sea"}, {"on", false}});
  EXPECT_NE(off["status"], "error") << off.dump();
  EXPECT_FALSE(view(id)->on);
  EXPECT_TRUE(eventually([&] { return status_is(id, ServerStatus::Disconnected); }));
  EXPECT_EQ(read_json(a_.home / "servers.json")[0]["off"], true);
  auto refused = run(servers::call_server(id, "share_machines", json::object()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "sea is not connected");
  json on = request(a_, {{"cmd", "set_server_on"}, {"name", "sea"}, {"on", true}});
  EXPECT_NE(on["status"], "error") << on.dump();
  EXPECT_TRUE(eventually([&] { return status_is(id, ServerStatus::Connected); }));

  // Removed: gone from the table and the file, with its token and cache.
  write_cache(id);
  json removed = request(a_, {{"cmd", "remove_server"}, {"name", "sea"}});
  EXPECT_NE(removed["status"], "error") << removed.dump();
  EXPECT_FALSE(view(id));
  EXPECT_EQ(read_json(a_.home / "servers.json"), json::array());
  EXPECT_EQ(stored_token(id), std::nullopt);
  EXPECT_FALSE(fs::exists(a_.home / "server-cache" / (id + ".json")));
}

TEST_F(Registry, AReloadFollowsTheFile) {
  start(b_);
  start_registry({.executable = "/nonexistent/nolm-app"});
  add_c();
  ASSERT_TRUE(eventually([&] { return status_is(c_id_, ServerStatus::Connected); }));
  const fs::path file = a_.home / "servers.json";
  auto edit = [&](const std::function<void(json&)>& change) {
    json list = read_json(file);
    change(list);
    write_file(file, list.dump(2));
    run(servers::reload_servers_from_disk());
  };

  // Renamed in the file: the name follows, the link stays.
  {
    events::EventCapture events(sink_);
    edit([](json& list) { list[0]["name"] = "sea"; });
    EXPECT_EQ(view(c_id_)->name, "sea");
    for (const auto& status : statuses_of(events, c_id_)) EXPECT_EQ(status, "connected");
  }
  // Nor does any other field but the address, the SSH target and the switch.
  {
    events::EventCapture events(sink_);
    edit([](json& list) {
      list[0]["beta"] = true;
      list[0]["cloud"] = "machine-1";
    });
    EXPECT_TRUE(status_is(c_id_, ServerStatus::Connected));
    for (const auto& status : statuses_of(events, c_id_)) EXPECT_EQ(status, "connected");
    edit([](json& list) {
      list[0]["beta"] = false;
      list[0].erase("cloud");
    });
  }
  // Another address for the same server: it reconnects there.
  {
    events::EventCapture events(sink_);
    const std::string other = "ws://localhost:" + std::to_string(b_.port);
    edit([&](json& list) { list[0]["url"] = other; });
    EXPECT_EQ(view(c_id_)->url, other);
    // Other entries' changes show it too, connected until the reload.
    ASSERT_TRUE(eventually([&] { return reconnected(events, c_id_); }))
        << ::testing::PrintToString(statuses_of(events, c_id_));
  }
  // A marked entry reconnects at the reload, its file entry unchanged; the
  // mark goes with it.
  {
    ASSERT_TRUE(eventually([&] { return status_is(c_id_, ServerStatus::Connected); }));
    servers::with_servers([&] { servers::find_entry(c_id_)->restart_mark = true; });
    events::EventCapture events(sink_);
    edit([](json&) {});
    ASSERT_TRUE(eventually([&] { return reconnected(events, c_id_); }))
        << ::testing::PrintToString(statuses_of(events, c_id_));
    EXPECT_FALSE(servers::with_servers([&] { return servers::find_entry(c_id_)->restart_mark; }));
  }
  // An unreadable file changes nothing, and no write replaces it.
  {
    const std::string kept = read_file(file);
    const std::string garbage = "[{\"id\": ";
    write_file(file, garbage);
    run(servers::reload_servers_from_disk());
    EXPECT_EQ(view(c_id_)->name, "sea");
    EXPECT_TRUE(status_is(c_id_, ServerStatus::Connected));
    auto persisted = run(servers::persist_servers());
    ASSERT_FALSE(persisted);
    EXPECT_TRUE(persisted.error().starts_with("servers.json could not be read: "))
        << persisted.error();
    EXPECT_EQ(read_file(file), garbage);
    write_file(file, kept);
  }
  // Removed from the file: the entry goes with its cache file.
  write_cache(c_id_);
  edit([](json& list) { list = json::array(); });
  EXPECT_FALSE(view(c_id_));
  EXPECT_FALSE(fs::exists(a_.home / "server-cache" / (c_id_ + ".json")));
  // And persists work again once a reload read the file.
  EXPECT_TRUE(run(servers::persist_servers()));
}

TEST_F(Registry, AddRefusals) {
  start(b_);
  start_registry({.executable = "/nonexistent/nolm-app"});
  add_c();
  struct Case {
    std::string token;
    std::string name;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"  ", "other", "a token is required \u2014 it is in the server's serve-token file"},
      {b_.token, "cee", "another server is already named cee \u2014 pick another name"},
  };
  // Another server at another address of B, so that the name alone counts.
  const std::string other = "ws://localhost:" + std::to_string(b_.port);
  for (const auto& c : cases) {
    auto added = run(servers::add_server_command(other, c.token, c.name, std::nullopt));
    ASSERT_FALSE(added) << c.name;
    EXPECT_EQ(added.error(), c.error);
  }
  EXPECT_EQ(read_json(a_.home / "servers.json").size(), 1u);
}

// A new address keeps the server's id and token; a name that was only the
// old host follows the new one, a chosen name stays.
TEST_F(Registry, ANewAddressIsTakenOnlyOnceTheServerAnswersThere) {
  start(b_);
  start_registry({.executable = "/nonexistent/nolm-app"});
  auto added = run(servers::add_server_command(b_.url(), b_.token, std::nullopt, std::nullopt));
  ASSERT_TRUE(added) << added.error();
  const std::string id = (*added)["id"].get<std::string>();
  ASSERT_EQ(view(id)->name, "127.0.0.1");
  switch_server(id, false);

  const std::string moved = "ws://localhost:" + std::to_string(b_.port);
  auto set = run(
      servers::set_server_address_command(id, "http://localhost:" + std::to_string(b_.port) + "/"));
  ASSERT_TRUE(set) << set.error();
  EXPECT_EQ(view(id)->url, moved);
  EXPECT_EQ(view(id)->name, "localhost");
  EXPECT_TRUE(view(id)->on);
  EXPECT_EQ(stored_token(id), b_.token);
  json list = read_json(a_.home / "servers.json");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["url"], moved);
  EXPECT_TRUE(eventually([&] { return status_is(id, ServerStatus::Connected); }));

  ASSERT_TRUE(run(servers::rename_server_entry(id, "bee")));
  ASSERT_TRUE(run(servers::set_server_address_command(id, b_.url())));
  EXPECT_EQ(view(id)->name, "bee");
  EXPECT_EQ(view(id)->url, b_.url());

  // An id the table lacks is found out after the check, which its token passes.
  ASSERT_TRUE(run(store::store_credential(machines::server_key("feedbeef"), b_.token)));
  struct Case {
    std::string id;
    std::string url;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"feedbeef", b_.url(), "no such server"},
      {id, "ws://", "not an address: "},
  };
  for (const auto& c : cases) {
    auto refused = run(servers::set_server_address_command(c.id, c.url));
    ASSERT_FALSE(refused) << c.url;
    EXPECT_TRUE(refused.error().starts_with(c.error)) << refused.error();
  }
  // Without its token the server refuses the check, and nothing changes.
  ASSERT_TRUE(run(store::store_credential(machines::server_key(id), std::nullopt)));
  auto refused = run(servers::set_server_address_command(id, moved));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("the server refused")) << refused.error();
  EXPECT_EQ(view(id)->url, b_.url());
  // A credentials file that does not read gives an empty token the same way.
  write_file(a_.home / "credentials.json", "{not json");
  auto unread = run(servers::set_server_address_command(id, moved));
  ASSERT_FALSE(unread);
  EXPECT_TRUE(unread.error().starts_with("the server refused")) << unread.error();
  EXPECT_EQ(view(id)->url, b_.url());
}

TEST_F(Registry, AnAddCancelledByItsTicketStoresNothing) {
  start(b_);
  start_registry({.executable = "/nonexistent/nolm-app"});
  ASSERT_TRUE(b_.program->pause());
  auto adding = std::async(std::launch::async, [&] {
    return run(servers::add_server_command(b_.url(), b_.token, std::string("cee"), "t1"));
  });
  // Its hello waits on the stopped server.
  ASSERT_TRUE(eventually([&] { return connections_to(b_.port) >= 1; }));
  servers::cancel_add_ticket("t1");
  auto added = adding.get();
  b_.program->resume();
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error(), "cancelled");
  EXPECT_FALSE(fs::exists(a_.home / "servers.json"));
  for (const auto& v : servers::servers_snapshot()) EXPECT_EQ(v.id, "local");
}

TEST_F(Registry, OfTwoAddsOfOneAddressAtOnceTheSecondIsRefusedAndItsTokenRemoved) {
  start(b_);
  start_registry({.executable = "/nonexistent/nolm-app"});
  // Both hellos wait on the stopped server, so both checks end together.
  ASSERT_TRUE(b_.program->pause());
  std::vector<std::future<Result<json>>> adds;
  for (const char* name : {"one", "two"})
    adds.push_back(std::async(std::launch::async, [this, name] {
      return run(servers::add_server_command(b_.url(), b_.token, std::string(name), std::nullopt));
    }));
  ASSERT_TRUE(eventually([&] { return connections_to(b_.port) >= 2; }));
  b_.program->resume();
  std::vector<Result<json>> results;
  for (auto& a : adds) results.push_back(a.get());
  const auto added =
      std::count_if(results.begin(), results.end(), [](auto& r) { return r.has_value(); });
  ASSERT_EQ(added, 1);
  for (const auto& r : results) {
    if (!r) {
      EXPECT_EQ(r.error(), b_.url() + " was added while this was connecting");
    }
  }
  json list = read_json(a_.home / "servers.json");
  ASSERT_EQ(list.size(), 1u) << list.dump();
  // Only the kept entry's token is stored.
  std::vector<std::string> server_keys;
  const json credentials = read_json(a_.home / "credentials.json");
  for (const auto& [key, value] : credentials.items()) {
    if (key.starts_with("server:")) server_keys.push_back(key);
  }
  EXPECT_EQ(server_keys, std::vector<std::string>{"server:" + list[0]["id"].get<std::string>()});
}

// A quiet server that only answers the link's pings keeps its link: every
// frame read, a pong included, restarts the read limit (here 1 s, the
// pings every 100 ms).
TEST_F(Registry, PongsKeepAQuietServersLink) {
  RecordingServer c;
  start_registry(
      {.executable = "/nonexistent/nolm-app", .read_limit = 1000ms, .ping_every = 100ms});
  auto added =
      run(servers::add_server_command(c.url(), "token-c", std::string("cee"), std::nullopt));
  ASSERT_TRUE(added) << added.error();
  const std::string id = (*added)["id"].get<std::string>();
  ASSERT_TRUE(eventually([&] { return status_is(id, ServerStatus::Connected); }));
  const int hellos = c.hellos();
  // Four read limits of silence but for the pongs.
  std::this_thread::sleep_for(4s);
  EXPECT_EQ(c.hellos(), hellos) << "the link was opened again";
  EXPECT_TRUE(status_is(id, ServerStatus::Connected));
}

TEST_F(Registry, ACancelFrameGoesOutOnlyForACallStillWaiting) {
  RecordingServer c;
  start_registry({.executable = "/nonexistent/nolm-app"});
  auto added =
      run(servers::add_server_command(c.url(), "token-c", std::string("cee"), std::nullopt));
  ASSERT_TRUE(added) << added.error();
  const std::string id = (*added)["id"].get<std::string>();
  ASSERT_TRUE(eventually([&] { return status_is(id, ServerStatus::Connected); }));
  auto calls_of = [&](const std::string& command) {
    std::vector<std::uint64_t> ids;
    for (const auto& f : c.frames()) {
      if (f.is_object() && f.value("cmd", "") == command)
        ids.push_back(f["id"].get<std::uint64_t>());
    }
    return ids;
  };
  auto cancels = [&] {
    std::vector<std::uint64_t> ids;
    for (const auto& f : c.frames()) {
      if (f.is_object() && f.contains("cancel")) ids.push_back(f["cancel"].get<std::uint64_t>());
    }
    return ids;
  };
  // An answered call goes after what was queued before it on the link: once
  // it is answered, the server has read everything sent before.
  auto flush = [&] { ASSERT_TRUE(run(servers::call_server(id, "echo", json::object()))); };

  // Cancelled before the call: it fails, and nothing is sent.
  servers::cancel_call_ticket("early");
  auto before = run(servers::call_server(id, "hold", json::object(), "early"));
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error(), "cancelled");
  flush();
  EXPECT_TRUE(calls_of("hold").empty());
  EXPECT_TRUE(cancels().empty());

  // Cancelled while it waits: it fails, and the server is told its id.
  auto waiting = std::async(std::launch::async, [&] {
    return run(servers::call_server(id, "hold", json::object(), "late"));
  });
  ASSERT_TRUE(eventually([&] { return calls_of("hold").size() == 1; }));
  servers::cancel_call_ticket("late");
  auto during = waiting.get();
  ASSERT_FALSE(during);
  EXPECT_EQ(during.error(), "cancelled");
  const std::uint64_t held = calls_of("hold")[0];
  ASSERT_TRUE(eventually([&] { return !cancels().empty(); }));
  EXPECT_EQ(cancels(), std::vector<std::uint64_t>{held});

  // Cancelled after its answer: nothing more goes out.
  auto answered = run(servers::call_server(id, "echo", json::object(), "after"));
  ASSERT_TRUE(answered) << answered.error().dump();
  servers::cancel_call_ticket("after");
  flush();
  EXPECT_EQ(cancels(), std::vector<std::uint64_t>{held});
}

// This machine's server cannot be trusted on the port serve-port names
// (nothing listens there): every pass finds the same reason, which is
// logged once, not every half second.
TEST_F(Registry, AnUntrustedLocalServerIsLoggedOncePerReason) {
  const int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const std::uint16_t port = bind_any_loopback_port(held);  // bound, never listening
  ASSERT_NE(port, 0);
  stand_in_for_local(port);
  events::EventCapture events(sink_);
  ::testing::internal::CaptureStderr();
  start_registry({.executable = "/nonexistent/nolm-app", .start_local = false});
  // Each pass sets the local entry's state again.
  const bool passes = eventually([&] { return statuses_of(events, "local").size() >= 4; });
  servers::reset_registry_for_tests();
  const std::string logged = ::testing::internal::GetCapturedStderr();
  ::close(held);
  ASSERT_TRUE(passes);
  std::size_t count = 0;
  for (std::size_t at = 0;
       (at = logged.find("not linking to this machine's server", at)) != std::string::npos; ++at)
    ++count;
  EXPECT_EQ(count, 1u) << logged;
}

TEST_F(Registry, ThisMachinesServerSayingItWroteTheListReloadsIt) {
  // This machine's server stood in for, so that it can say so at will: the
  // headless server writes the list itself only while no app is linked.
  RecordingServer here;
  RecordingServer c;
  stand_in_for_local(here.port());
  const fs::path file = a_.home / "servers.json";
  write_file(file, json::array({{{"id", "cee00001"}, {"name", "cee"}, {"url", c.url()}}}).dump());
  ASSERT_TRUE(run(store::store_credential(machines::server_key("cee00001"), "token-c")));
  start_registry({.executable = "/nonexistent/nolm-app"});
  ASSERT_TRUE(eventually([] { return status_is("local", ServerStatus::Connected); }));
  ASSERT_TRUE(eventually([] { return status_is("cee00001", ServerStatus::Connected); }));
  const int links = c.hellos();
  auto written = [&](const std::function<void(json&)>& change) {
    json list = read_json(file);
    change(list);
    write_file(file, list.dump(2));
    here.push({{"event", "servers_written"}});
  };

  // Renamed: the name follows, the link stays.
  {
    events::EventCapture events(sink_);
    written([](json& list) { list[0]["name"] = "sea"; });
    ASSERT_TRUE(eventually([] { return view("cee00001")->name == "sea"; }));
    for (const auto& status : statuses_of(events, "cee00001")) EXPECT_EQ(status, "connected");
    EXPECT_EQ(c.hellos(), links);
  }
  // Another address of the same server: a new link there.
  const std::string other = "ws://localhost:" + std::to_string(c.port());
  written([&](json& list) { list[0]["url"] = other; });
  ASSERT_TRUE(eventually([&] {
    auto v = view("cee00001");
    return v->url == other && v->status == ServerStatus::Connected && c.hellos() == links + 1;
  }));
  EXPECT_TRUE(eventually([&] { return c.open_links() == 1; }));
  // Unreadable: nothing changes. A list sent late for the address change
  // may still come in, so what is checked is that the link never left
  // "connected" (a reload that took the file in would drop or relink it).
  {
    events::EventCapture events(sink_);
    write_file(file, "[{\"id\": ");
    here.push({{"event", "servers_written"}});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (const auto& status : statuses_of(events, "cee00001")) EXPECT_EQ(status, "connected");
    EXPECT_EQ(view("cee00001")->url, other);
    EXPECT_TRUE(status_is("cee00001", ServerStatus::Connected));
    EXPECT_EQ(c.hellos(), links + 1);
  }
  // Mended, with a second server: taken in at the next word.
  write_file(file, json::array({{{"id", "cee00001"}, {"name", "sea"}, {"url", other}},
                                {{"id", "dee00001"}, {"name", "dee"}, {"url", c.url()}}})
                       .dump());
  here.push({{"event", "servers_written"}});
  ASSERT_TRUE(eventually([] { return status_is("dee00001", ServerStatus::Connected); }));
  // Removed: the entry goes with its link and its cache file.
  write_cache("cee00001");
  written([](json& list) { list.erase(0); });
  ASSERT_TRUE(eventually([] { return !view("cee00001"); }));
  EXPECT_TRUE(eventually([&] { return c.open_links() == 1; }));
  EXPECT_TRUE(eventually([&] { return !fs::exists(a_.home / "server-cache" / "cee00001.json"); }));
  // The word counts from this machine's server only.
  write_file(file, "[]");
  c.push({{"event", "servers_written"}});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // time for a wrong reload
  EXPECT_TRUE(view("dee00001"));
}

TEST_F(Registry, AReloadWhileAnAddWaitsToWriteKeepsTheAddedServer) {
  RecordingServer c;
  write_file(a_.home / "servers.json", "[]");
  start_registry({.executable = "/nonexistent/nolm-app"});
  // The list's lock held here: the add's write waits for it.
  std::optional<Result<machines::ServersFileLock>> held(run(machines::servers_file_lock()));
  ASSERT_TRUE(*held);
  auto adding = std::async(std::launch::async, [&] {
    return run(servers::add_server_command(c.url(), "token-c", std::string("cee"), std::nullopt));
  });
  auto listed = [] {
    for (const auto& v : servers::servers_snapshot())
      if (v.name == "cee") return true;
    return false;
  };
  ASSERT_TRUE(eventually(listed)) << "the add never reached the table";
  // A reload comes between: the file does not list the new server yet.
  auto reload = std::async(std::launch::async, [] { run(servers::reload_servers_from_disk()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // time for it to reach the lock
  held.reset();
  reload.get();
  auto added = adding.get();
  ASSERT_TRUE(added) << added.error();
  EXPECT_TRUE(listed());
  json list = read_json(a_.home / "servers.json");
  ASSERT_EQ(list.size(), 1u) << list.dump();
  EXPECT_EQ(list[0]["name"], "cee");
}

TEST_F(Registry, AServerBehindTlsIsReachedAtItsWssAddress) {
  const fs::path certs = scratch_ / "certs";
  const std::string failed = make_front_certificates(certs);
  ASSERT_TRUE(failed.empty()) << failed;
  // The test CA trusted alone, before this process makes its first TLS link.
  ScopedEnv trust("SSL_CERT_FILE", (certs / "ca.pem").c_str());
  start(b_);
  TlsFront front(certs, b_.port, scratch_ / "socat.err");
  ASSERT_NE(front.port(), 0) << read_file(scratch_ / "socat.err");
  start_registry({.executable = "/nonexistent/nolm-app"});
  const std::string port = std::to_string(front.port());

  // A name the certificate does not hold: refused, nothing kept.
  auto wrong = run(servers::add_server_command("wss://127.0.0.1:" + port, b_.token,
                                               std::string("bee"), std::nullopt));
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().find("certificate verify failed"), std::string::npos) << wrong.error();
  EXPECT_FALSE(fs::exists(a_.home / "servers.json"));

  // Typed as an https address, kept as its wss one, and linked over TLS.
  auto added = run(servers::add_server_command("https://localhost:" + port + "/", b_.token,
                                               std::string("bee"), std::nullopt));
  ASSERT_TRUE(added) << added.error();
  const std::string id = (*added)["id"].get<std::string>();
  const std::string url = "wss://localhost:" + port;
  EXPECT_EQ((*added)["url"], url);
  EXPECT_EQ(read_json(a_.home / "servers.json")[0]["url"], url);
  ASSERT_TRUE(eventually([&] { return status_is(id, ServerStatus::Connected); }))
      << view(id)->error.value_or("");
  auto answer = run(servers::call_server(id, "share_machines", json::object()));
  EXPECT_TRUE(answer) << answer.error().dump();
  auto links = servers::devaze_link_list();
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].url, url);
  EXPECT_EQ(links[0].token, b_.token);
}

// A server request found the entry, and it went before the change: the
// change is refused as the entry commands refuse it.
TEST_F(Registry, ChangingAnEntryThatWentIsNoSuchServer) {
  start_registry({.executable = "/nonexistent/nolm-app"});
  auto registry = servers::installed_server_registry();
  ASSERT_TRUE(registry);
  struct Case {
    const char* what;
    Result<> done;
  } cases[] = {
      {"rename", run(registry->rename_server("feedbeef", "x"))},
      {"switch on", run(registry->set_server_on("feedbeef", true))},
      {"switch off", run(registry->set_server_on("feedbeef", false))},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.done) << c.what;
    EXPECT_EQ(c.done.error(), "no such server") << c.what;
  }
}

TEST_F(Registry, RelayedEntriesFollowTheMachinesTheirServerShares) {
  RecordingServer c;
  c.answer_with("share_machines", {{"machines", json::array({{{"id", "m1"}, {"name", "far"}},
                                                             {{"id", "m2"}},
                                                             {{"id", 7}, {"name", "no id"}},
                                                             "not a machine"})},
                                   {"on", true}});
  start_registry({.executable = "/nonexistent/nolm-app"});
  auto added =
      run(servers::add_server_command(c.url(), "token-c", std::string("cee"), std::nullopt));
  ASSERT_TRUE(added) << added.error();
  const std::string id = (*added)["id"].get<std::string>();
  auto relayed = [&] {
    std::vector<servers::ServerView> out;
    for (auto& v : servers::servers_snapshot()) {
      if (v.via == id) out.push_back(v);
    }
    return out;
  };
  // Asked once connected: each listed machine, switched off, by its relayed id.
  ASSERT_TRUE(eventually([&] { return relayed().size() == 2; }));
  auto listed = relayed();
  EXPECT_EQ(listed[0].id, machines::relayed_server_id(id, "m1"));
  EXPECT_EQ(listed[0].name, "far");
  EXPECT_EQ(listed[1].id, machines::relayed_server_id(id, "m2"));
  EXPECT_EQ(listed[1].name, "");
  for (const auto& v : listed) {
    EXPECT_FALSE(v.on);
    EXPECT_EQ(v.status, ServerStatus::Disconnected);
  }
  // Never written to the list.
  ASSERT_TRUE(run(servers::persist_servers()));
  EXPECT_EQ(read_json(a_.home / "servers.json").size(), 1u);

  // Its word changes them: a new name follows, an unlisted machine goes.
  c.push({{"event", "machines_shared"},
          {"payload", {{"machines", json::array({{{"id", "m1"}, {"name", "far away"}}})}}}});
  ASSERT_TRUE(eventually([&] {
    auto now = relayed();
    return now.size() == 1 && now[0].name == "far away";
  }));
  EXPECT_EQ(relayed()[0].id, listed[0].id);

  // Its server switched off: they go with it.
  json list = read_json(a_.home / "servers.json");
  list[0]["off"] = true;
  write_file(a_.home / "servers.json", list.dump());
  run(servers::reload_servers_from_disk());
  EXPECT_TRUE(relayed().empty());
}

TEST_F(Registry, WhatThisMachinesServerWroteWhileUnlinkedIsReadWhenTheLinkReturns) {
  auto here = std::make_unique<RecordingServer>();
  auto stand_in = [&] { stand_in_for_local(here->port()); };
  stand_in();
  write_file(a_.home / "servers.json", "[]");
  start_registry({.executable = "/nonexistent/nolm-app"});
  ASSERT_TRUE(eventually([] { return status_is("local", ServerStatus::Connected); }));
  // Its server gone, it adds a machine to the list: its word goes nowhere.
  here.reset();
  ASSERT_TRUE(eventually([] { return !status_is("local", ServerStatus::Connected); }));
  write_file(
      a_.home / "servers.json",
      json::array(
          {{{"id", "dee00001"}, {"name", "dee"}, {"url", "ws://127.0.0.1:9"}, {"off", true}}})
          .dump());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // time for a wrong reload
  EXPECT_FALSE(view("dee00001"));
  // Linked again: the list is read.
  here = std::make_unique<RecordingServer>();
  stand_in();
  ASSERT_TRUE(eventually([] { return status_is("local", ServerStatus::Connected); }));
  EXPECT_TRUE(eventually([] { return view("dee00001").has_value(); }));
}

TEST_F(Registry, RemovingAServerTakesItsRelayedEntriesAndAllTheirCacheFiles) {
  RecordingServer c;
  c.answer_with("share_machines", {{"machines", json::array({{{"id", "m1"}, {"name", "one"}},
                                                             {{"id", "m2"}, {"name", "two"}}})}});
  start(a_);
  start_registry();
  ASSERT_TRUE(eventually([] { return status_is("local", ServerStatus::Connected); }, 40s));
  json added = request(
      a_, {{"cmd", "add_server"}, {"name", "cee"}, {"address", c.url()}, {"token", "token-c"}});
  ASSERT_EQ(added["status"], "server") << added.dump();
  const std::string id = added["server"]["id"];
  const std::vector<std::string> relayed = {machines::relayed_server_id(id, "m1"),
                                            machines::relayed_server_id(id, "m2")};
  ASSERT_TRUE(eventually([&] { return view(relayed[0]) && view(relayed[1]); }));
  const fs::path caches = a_.home / "server-cache";
  for (const auto& cached : {id, relayed[0], relayed[1]}) write_cache(cached);

  json removed = request(a_, {{"cmd", "remove_server"}, {"name", "cee"}});
  EXPECT_EQ(removed["status"], "server") << removed.dump();
  for (const auto& gone : {id, relayed[0], relayed[1]}) {
    EXPECT_FALSE(view(gone)) << gone;
    EXPECT_FALSE(fs::exists(caches / (gone + ".json"))) << gone;
  }
  EXPECT_EQ(stored_token(id), std::nullopt);
  EXPECT_EQ(read_json(a_.home / "servers.json"), json::array());
}

}  // namespace
}  // namespace nolm::testing
