// The registry reaching B, the far server of the SSH test bed, the way the
// desktop app does: A is this machine's headless server (data directory H,
// which the registry shares), B is reached through a fresh SSH forward per
// attempt. These run inside the CTest entry "servers.ssh_bed" and skip
// elsewhere.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "desktop/table_call.h"
#include "relay_bridge/network_watch.h"
#include "server_registry/forwards.h"
#include "server_registry/registry_fixture.h"
#include "server_registry/server_login.h"
#include "server_registry/transfer.h"
#include "store/credentials.h"
#include "support/ssh_bed.h"

namespace nolm::testing {
namespace {

using namespace std::chrono_literals;
using servers::ServerStatus;
using ssh_bed::Bed;
using Clock = std::chrono::steady_clock;

Bed* bed = nullptr;

// The status and error one entry was shown with in "servers_changed", each
// change with the time it was seen (the capture is read every millisecond).
class ShownTimes {
 public:
  struct Shown {
    Clock::time_point at;
    std::string status;
    std::string error;
  };
  ShownTimes(events::EventSink& sink, std::string id) : capture_(sink), id_(std::move(id)) {
    thread_ = std::thread([this] {
      while (!stop_) {
        take();
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  ~ShownTimes() {
    stop_ = true;
    thread_.join();
  }
  std::vector<Shown> changes() {
    take();
    std::lock_guard lock(mutex_);
    return changes_;
  }
  // The waits between a disconnected state and the next attempt, in order.
  std::vector<std::chrono::milliseconds> waits() {
    auto all = changes();
    std::vector<std::chrono::milliseconds> out;
    for (size_t i = 0; i + 1 < all.size(); ++i) {
      if (all[i].status == "disconnected" && all[i + 1].status == "connecting")
        out.push_back(
            std::chrono::duration_cast<std::chrono::milliseconds>(all[i + 1].at - all[i].at));
    }
    return out;
  }

 private:
  void take() {
    std::lock_guard lock(mutex_);
    auto all = capture_.events();
    for (; seen_ < all.size(); ++seen_) {
      if (all[seen_].name != "servers_changed") continue;
      const auto now = Clock::now();
      for (const auto& v : json::parse(all[seen_].payload)) {
        if (v["id"] != id_) continue;
        Shown s{now, v["status"].get<std::string>(),
                v["error"].is_string() ? v["error"].get<std::string>() : ""};
        if (changes_.empty() || changes_.back().status != s.status ||
            changes_.back().error != s.error)
          changes_.push_back(std::move(s));
      }
    }
  }

  events::EventCapture capture_;
  std::string id_;
  std::mutex mutex_;
  std::size_t seen_ = 0;        // guarded by mutex_
  std::vector<Shown> changes_;  // guarded by mutex_
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// How often `session` is listed in the far server's session index.
int far_sessions_named(const std::string& session) {
  const auto index = bed->far_home / ".nolm/sessions/index.json";
  json listed = json::parse(read_file(index), nullptr, false);
  int found = 0;
  std::function<void(const json&)> walk = [&](const json& v) {
    if (v.is_object()) {
      if (v.value("sessionId", json()) == session) ++found;
      for (const auto& [key, inner] : v.items())
        if (key != "sessionId") walk(inner);
    } else if (v.is_array()) {
      for (const auto& inner : v) walk(inner);
    }
  };
  walk(listed);
  return found;
}

class RegistryOverSsh : public Registry {
 protected:
  static void SetUpTestSuite() { bed = ssh_bed::shared_bed(); }
  void SetUp() override {
    if (!ssh_bed::in_bed()) GTEST_SKIP() << "runs inside the namespace of servers.ssh_bed";
    ASSERT_TRUE(bed->failure.empty()) << bed->failure;
    bed->trust_directly();
  }
  void TearDown() override {
    if (!bed) return;
    // The bed as the next test expects it, whatever this one left.
    servers::reset_registry_for_tests();
    const auto away = bed->far_home / "nolm.away";
    if (fs::exists(away)) fs::rename(away, bed->far_home / ".local/bin/nolm");
    if (bed->serve) bed->serve->resume();
    if (!bed->sshd) {
      EXPECT_TRUE(bed->start_sshd());
    }
    if (!bed->serve || bed->serve->wait(1ms) != -1) {
      EXPECT_TRUE(bed->start_far());
    }
  }

  std::string login() const { return "ssh -p " + std::to_string(bed->port) + " nolmfar@127.0.0.1"; }
  json b_config(const std::string& id) const {
    return {{"id", id},
            {"name", "B"},
            {"url", ""},
            {"ssh", {{"dest", "nolmfar@127.0.0.1"}, {"port", bed->port}}}};
  }
  // This process's ssh children that still run.
  static std::vector<std::string> forwards() { return ssh_bed::ssh_children(::getpid()); }

  // A started, the registry linked to it, and B added through A's endpoint.
  std::string add_b(servers::StartOptions options = {}) {
    start(a_);
    start_registry(options);
    EXPECT_TRUE(eventually([] { return status_is("local", ServerStatus::Connected); }, 40s));
    json added = request(a_, {{"cmd", "add_server"}, {"name", "B"}, {"address", login()}});
    EXPECT_EQ(added["status"], "server") << added.dump();
    const std::string id = added_id(added);
    EXPECT_TRUE(eventually([&] { return status_is(id, ServerStatus::Connected); }, 40s))
        << (view(id) ? view(id)->error.value_or("") : "no entry");
    return id;
  }

  json new_session_args(const std::string& session) const {
    return {{"sessionId", session},
            {"prompt", "hello"},
            {"attachmentPaths", json::array()},
            {"harness", "claude_code"},
            {"model", "opus"},
            {"permissionMode", "auto"},
            {"fast", false},
            {"cwd", (bed->far_home / "proj").string()},
            {"useWorktree", false},
            {"isNewSession", true}};
  }
};

TEST_F(RegistryOverSsh, AddedThroughThisMachinesServerByItsLoginAndConnectedOverAFreshForward) {
  start(a_);
  start_registry();
  ASSERT_TRUE(eventually([] { return status_is("local", ServerStatus::Connected); }, 40s));
  events::EventCapture events(sink_);
  // The logins sshd takes meanwhile: the check's, then the link's. (Sampling
  // the ssh processes misses the check's short one on a loaded machine.)
  auto logins = [] {
    const std::string log = nolm::testing::read_file(bed->sshd_dir / "sshd.log");
    std::size_t n = 0;
    for (std::size_t at = log.find("Accepted "); at != std::string::npos;
         at = log.find("Accepted ", at + 1))
      ++n;
    return n;
  };
  const std::size_t logins_before = logins();
  json added = request(a_, {{"cmd", "add_server"}, {"name", "B"}, {"address", login()}});
  const std::string id = added_id(added);
  const bool connected = eventually([&] { return status_is(id, ServerStatus::Connected); }, 40s);
  ASSERT_EQ(added["status"], "server") << added.dump();
  ASSERT_TRUE(connected) << (view(id) ? view(id)->error.value_or("") : "no entry");

  // A's events come over the registry's own link to A, which the answer
  // to the request and B's link can overtake.
  std::vector<std::string> stages;
  eventually([&] {
    stages.clear();
    for (const auto& e : events.events()) {
      if (e.name == "server_adding") stages.push_back(e.payload);
    }
    return stages.size() >= 2;
  });
  EXPECT_EQ(stages, (std::vector<std::string>{"\"connecting\"", "\"finding\""}));
  // What B told of itself is kept with it.
  json stored = b_config(id);
  stored["os"] = "linux";
  EXPECT_EQ(read_json(a_.home / "servers.json"), json::array({stored}));
  // An SSH server keeps no token: the forward brings it each time.
  EXPECT_EQ(stored_token(id), std::nullopt);

  // The check's ssh has ended; the link runs through the one started after it.
  auto now = forwards();
  ASSERT_EQ(now.size(), 1u);
  EXPECT_GE(logins() - logins_before, 2u) << nolm::testing::read_file(bed->sshd_dir / "sshd.log");
  auto links = servers::devaze_link_list();
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].url, "ws://127.0.0.1:" + ssh_bed::forward_port(now[0]));
  EXPECT_EQ(links[0].token, bed->far_token);

  json listed = request(a_, {{"cmd", "list_servers"}});
  ASSERT_EQ(listed["servers"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["servers"][0]["status"], "connected") << listed.dump();
  // And a request on B through A is answered by B over the registry's link.
  json sessions = on_machine(a_, "B", {{"cmd", "list_sessions"}});
  EXPECT_EQ(sessions["status"], "listed") << sessions.dump();
}

TEST_F(RegistryOverSsh, ASessionStartedOnBFromHereAndItsEventsComingBack) {
  const std::string id = add_b();
  ASSERT_FALSE(id.empty());
  events::EventCapture events(sink_);
  const std::string session = "0193a5b2-7c1d-7e4f-8a9b-0c1d2e3f4a5b";
  auto started = run(servers::call_server(id, "send_msg", new_session_args(session)));
  ASSERT_TRUE(started) << started.error().dump();
  EXPECT_EQ(far_sessions_named(session), 1);
  // B's events about it arrive as "server_event" with B's id.
  ASSERT_TRUE(eventually([&] {
    for (const auto& e : events.events()) {
      if (e.name != "server_event") continue;
      json v = json::parse(e.payload);
      if (v["server"] == id && v["payload"].dump().find(session) != std::string::npos) return true;
    }
    return false;
  })) << "no event of B named the session";
  for (const auto& e : events.events()) {
    if (e.name != "server_event") continue;
    json v = json::parse(e.payload);
    std::vector<std::string> keys;
    for (const auto& [key, value] : v.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"event", "payload", "server"})) << e.payload;
    EXPECT_TRUE(v["event"].is_string()) << e.payload;
  }
}

// A machine B shares (E, a server here on loopback that B knows by its
// address and token) comes in switched off. The composer's "Turn on" and
// the Servers tab's switch both make the page's call "set_server_on" with
// the entry's id; made here as the page makes it, it connects E through B,
// and a session started on E sends its events back here under E's id.
TEST_F(RegistryOverSsh, AMachineBSharesIsTurnedOnFromThePageAndItsSessionsEventsArriveHere) {
  const std::string b_id = add_b({.carrier_poll = 100ms});
  ASSERT_FALSE(b_id.empty());
  start(b_);  // E
  // B's user runs `nolm` on B (B's endpoint answers its own user only).
  auto on_b = [](const std::string& words) {
    return run_text(
        "/usr/bin/setpriv --reuid 4242 --regid 4242 --clear-groups /usr/bin/env -i "
        "HOME='" +
        bed->far_home.string() + "' PATH=/usr/bin:/bin '" +
        (bed->far_home / ".local/bin/nolm").string() + "' " + words + " 2>&1; echo \"exit $?\"");
  };
  const fs::path token = bed->far_home / "e-token";
  write_file(token, b_.token);
  ASSERT_EQ(::chown(token.c_str(), 4242, 4242), 0);
  const std::string added =
      on_b("machine add eee " + b_.url() + " --token-file '" + token.string() + "'");
  ASSERT_TRUE(added.ends_with("exit 0\n")) << added;
  // B as the next test expects it, whatever this one ends with: sharing nothing.
  struct Undo {
    std::function<void()> undo;
    ~Undo() { undo(); }
  } unshare{[&] {
    on_b("machine share off");
    on_b("machine rm eee");
    fs::remove(token);
  }};
  const std::string shared = on_b("machine share on");
  ASSERT_EQ(shared, "Sharing eee with whoever holds this machine's token.\nexit 0\n");
  std::string e_on_b;
  const json on_b_list = answer_json(read_file(bed->far_home / ".nolm/servers.json"));
  for (const auto& m : on_b_list.is_array() ? on_b_list : json::array())
    if (m.is_object() && m.value("name", "") == "eee") e_on_b = m.value("id", "");
  ASSERT_FALSE(e_on_b.empty()) << read_file(bed->far_home / ".nolm/servers.json");
  const std::string e_id = machines::relayed_server_id(b_id, e_on_b);
  ASSERT_TRUE(eventually([&] { return view(e_id).has_value(); }, 40s));
  EXPECT_FALSE(view(e_id)->on);
  EXPECT_EQ(view(e_id)->via, b_id);
  EXPECT_EQ(view(e_id)->name, "eee");

  auto page_switch = [&](bool on) {
    auto answered =
        desktop_commands::table_testing::table_call("set_server_on", {{"id", e_id}, {"on", on}});
    EXPECT_TRUE(answered.ok) << answered;
  };
  auto error_of = [&] { return view(e_id) ? view(e_id)->error.value_or("") : "no entry"; };
  // The composer's "Turn on".
  page_switch(true);
  ASSERT_TRUE(eventually([&] { return status_is(e_id, ServerStatus::Connected); }, 40s))
      << error_of();
  // The Servers tab: switched off, then on again.
  page_switch(false);
  ASSERT_TRUE(eventually(
      [&] { return view(e_id) && !view(e_id)->on && !status_is(e_id, ServerStatus::Connected); }));
  page_switch(true);
  ASSERT_TRUE(eventually([&] { return status_is(e_id, ServerStatus::Connected); }, 40s))
      << error_of();

  events::EventCapture events(sink_);
  const fs::path project = b_.user / "proj";
  fs::create_directories(project);
  json args = new_session_args("0193a5b2-7c1d-7e4f-8a9b-0c1d2e3f4a5c");
  args["cwd"] = project.string();
  auto started = run(servers::call_server(e_id, "send_msg", args));
  ASSERT_TRUE(started) << started.error().dump();
  EXPECT_NE(slurp(b_.home / "sessions/index.json").find(args["sessionId"].get<std::string>()),
            std::string::npos)
      << "E keeps it";
  EXPECT_EQ(far_sessions_named(args["sessionId"]), 0) << "B does not";
  ASSERT_TRUE(eventually([&] {
    for (const auto& e : events.events()) {
      if (e.name != "server_event") continue;
      json v = json::parse(e.payload);
      if (v["server"] == e_id &&
          v["payload"].dump().find(args["sessionId"].get<std::string>()) != std::string::npos)
        return true;
    }
    return false;
  })) << "no event of E named the session";
}

TEST_F(RegistryOverSsh, AKilledSshFailsTheWaitingCallsAndAFreshForwardFollowsASecondLater) {
  const std::string id = add_b({.retry_base = 1000ms, .retry_cap = 10000ms});
  ASSERT_FALSE(id.empty());
  const std::string first = "0193a5b2-7c1d-7e4f-8a9b-000000000001";
  const std::string second = "0193a5b2-7c1d-7e4f-8a9b-000000000002";
  ASSERT_TRUE(run(servers::call_server(id, "send_msg", new_session_args(first))));
  auto pids = forwards();
  ASSERT_EQ(pids.size(), 1u);
  const std::string old_port = ssh_bed::forward_port(pids[0]);

  // B holds what it is sent unread; a new session and other calls wait on it.
  ASSERT_TRUE(bed->serve->pause());
  std::vector<std::future<servers::Reply>> calls;
  calls.push_back(std::async(std::launch::async, [&] {
    return run(servers::call_server(id, "send_msg", new_session_args(second)));
  }));
  for (int i = 0; i < 3; ++i)
    calls.push_back(std::async(std::launch::async, [&] {
      return run(servers::call_server(id, "share_machines", json::object()));
    }));
  EXPECT_TRUE(eventually([] { return ssh_bed::far_unread() > 0; })) << "the calls never arrived";
  std::this_thread::sleep_for(100ms);  // time for the other calls to arrive
  ShownTimes shown(sink_, id);
  ASSERT_EQ(::kill(std::stoi(pids[0]), SIGKILL), 0);
  for (auto& c : calls) {
    ASSERT_EQ(c.wait_for(30s), std::future_status::ready);
    auto r = c.get();
    ASSERT_FALSE(r) << r->dump();
    EXPECT_EQ(r.error(), "lost the connection to B");
  }
  // Shown lost; a call meanwhile fails at once.
  auto lost = view(id);
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost->status, ServerStatus::Disconnected);
  EXPECT_EQ(lost->error, "connection lost");
  const auto asked = Clock::now();
  auto at_once = run(servers::call_server(id, "share_machines", json::object()));
  ASSERT_FALSE(at_once);
  EXPECT_EQ(at_once.error(), "B is not connected");
  EXPECT_LT(Clock::now() - asked, 200ms);
  bed->serve->resume();

  // The next attempt a second later, through a fresh forward on a new port.
  ASSERT_TRUE(eventually([&] { return status_is(id, ServerStatus::Connected); }, 30s));
  // As seen by the polling reader, which on a loaded machine can see either
  // end of the wait late by tens of milliseconds.
  auto waits = shown.waits();
  ASSERT_FALSE(waits.empty());
  EXPECT_GE(waits[0], 950ms);
  EXPECT_LT(waits[0], 1500ms);
  auto now = forwards();
  ASSERT_EQ(now.size(), 1u);
  EXPECT_NE(ssh_bed::forward_port(now[0]), old_port);

  // Nothing was sent twice: the session answered is there once, and the
  // one whose answer was lost at most once.
  auto again = run(servers::call_server(id, "share_machines", json::object()));
  EXPECT_TRUE(again) << again.error().dump();
  EXPECT_EQ(far_sessions_named(first), 1);
  EXPECT_LE(far_sessions_named(second), 1);
}

// B's server restarting (or not running when an attempt looks) is no
// failure that needs the user: the attempts go on, and once it runs again
// the next one connects, with no `nolm machine connect`.
TEST_F(RegistryOverSsh, AFarServerThatStoppedIsConnectedAgainOnceItRuns) {
  const std::string id = add_b();
  ASSERT_FALSE(id.empty());
  ShownTimes shown(sink_, id);
  bed->serve.reset();
  const std::string stopped = "Nolm's server is not running on 127.0.0.1.";
  ASSERT_TRUE(eventually([&] {
    auto v = view(id);
    return v && v->error && v->error->starts_with(stopped);
  }));
  auto v = view(id);
  EXPECT_EQ(v->status, ServerStatus::Disconnected);
  EXPECT_EQ(v->fix, std::optional<ssh::Fix>(ssh::fix::Copy{"nolm server start"}));
  // Still tried while it is down (the fixture's waits are 0.1 s to 1 s).
  const auto tried = shown.waits().size();
  ASSERT_TRUE(eventually([&] { return shown.waits().size() >= tried + 2; }, 20s))
      << "no attempt after the server was found stopped";
  ASSERT_TRUE(bed->start_far()) << read_file(bed->scratch / "serve.log");
  EXPECT_TRUE(eventually([&] { return status_is(id, ServerStatus::Connected); }, 20s))
      << (view(id) ? view(id)->error.value_or("") : "no entry");
}

TEST_F(RegistryOverSsh, WithSshdStoppedTheWaitsDoubleToTheirCapAndTheReconnectSignalCutsOneShort) {
  write_file(a_.home / "servers.json", json::array({b_config("b0000001")}).dump());
  start(a_);
  // The program's 1 s and 10 s, five times shorter.
  start_registry({.retry_base = 200ms, .retry_cap = 2000ms});
  ASSERT_TRUE(eventually([] { return status_is("b0000001", ServerStatus::Connected); }, 40s));
  ShownTimes shown(sink_, "b0000001");
  // A stopped sshd keeps its sessions: the link's ssh goes too.
  bed->sshd.reset();
  for (const auto& pid : forwards()) ::kill(std::stoi(pid), SIGKILL);
  ASSERT_TRUE(eventually([&] { return shown.waits().size() >= 6; }, 30s));
  const std::vector<std::chrono::milliseconds> expected = {200ms,  400ms,  800ms,
                                                           1600ms, 2000ms, 2000ms};
  // The times are those the polling reader saw: on a loaded machine either
  // end of a wait can be seen late by tens of milliseconds.
  auto waits = shown.waits();
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_GE(waits[i], expected[i] - 50ms) << "wait " << i;
    EXPECT_LT(waits[i], expected[i] + 150ms) << "wait " << i;
  }
  // A list sent while the link was up can be seen after the capture began:
  // the changes start at the first disconnected state.
  auto changes = shown.changes();
  auto lost = std::ranges::find(changes, std::string("disconnected"), &ShownTimes::Shown::status);
  ASSERT_NE(lost, changes.end());
  ASSERT_GE(changes.end() - lost, 2);
  EXPECT_EQ(lost->error, "connection lost");
  const std::string refused = "Could not reach 127.0.0.1: ssh: connect to host 127.0.0.1 port " +
                              std::to_string(bed->port) + ": Connection refused";
  for (auto c = lost + 1; c != changes.end(); ++c) {
    if (c->status == "disconnected") {
      EXPECT_EQ(c->error, refused);
    }
  }

  // Inside the seventh wait (2 s) the signal starts the attempt at once,
  // and the wait after it is the first one again.
  ASSERT_TRUE(eventually([&] {
    auto c = shown.changes();
    return shown.waits().size() == 6 && c.back().status == "disconnected";
  }));
  std::this_thread::sleep_for(300ms);  // well inside the 2 s wait
  const auto bumped = Clock::now();
  relay_bridge::bump_network_online_signal();
  ASSERT_TRUE(eventually([&] { return shown.waits().size() >= 8; }, 10s));
  waits = shown.waits();
  EXPECT_LT(waits[6], 300ms + 150ms);
  std::optional<Clock::time_point> attempt;
  for (const auto& c : shown.changes()) {
    if (c.status == "connecting" && c.at >= bumped) {
      attempt = c.at;
      break;
    }
  }
  ASSERT_TRUE(attempt);
  EXPECT_LT(*attempt - bumped, 150ms);
  EXPECT_GE(waits[7], 150ms);
  EXPECT_LT(waits[7], 350ms);

  // sshd back: a fresh forward connects.
  ASSERT_TRUE(bed->start_sshd());
  EXPECT_TRUE(eventually([] { return status_is("b0000001", ServerStatus::Connected); }, 20s));
  EXPECT_EQ(forwards().size(), 1u);
}

TEST_F(RegistryOverSsh, PermanentFailuresEndTheTaskWithTheirErrorAndFix) {
  start(a_);
  start_registry();
  ASSERT_TRUE(eventually([] { return status_is("local", ServerStatus::Connected); }, 40s));
  const fs::path nolm = bed->far_home / ".local/bin/nolm";
  const std::string known = bed->known_hosts().string();
  struct Case {
    std::string name;
    std::function<bool()> set_up, restore;
    std::string error;  // its start
    std::optional<ssh::Fix> fix;
  };
  const std::vector<Case> cases = {
      {"no nolm on the far side",
       [&] {
         fs::rename(nolm, bed->far_home / "nolm.away");
         return true;
       },
       [&] {
         fs::rename(bed->far_home / "nolm.away", nolm);
         return true;
       },
       "Nolm isn't installed on 127.0.0.1.", ssh::fix::Install{}},
      {"a changed host key", [&] { return bed->new_host_key(); },
       [&] {
         bed->trust_directly();
         return true;
       },
       "127.0.0.1 is answering with a different host key than last time.",
       ssh::fix::Copy{"ssh-keygen -R '[127.0.0.1]:" + std::to_string(bed->port) + "' -f '" + known +
                      "'"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "perm000" + std::to_string(++n);
    ASSERT_TRUE(c.set_up());
    ShownTimes shown(sink_, id);
    write_file(a_.home / "servers.json", json::array({b_config(id)}).dump());
    run(servers::reload_servers_from_disk());
    ASSERT_TRUE(eventually([&] {
      auto v = view(id);
      return v && v->status == ServerStatus::Disconnected && v->error;
    }));
    auto v = view(id);
    EXPECT_TRUE(v->error->starts_with(c.error)) << *v->error;
    EXPECT_EQ(v->fix, c.fix);
    // Ten first waits later, no other attempt was made.
    const auto attempts = shown.changes().size();
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(shown.changes().size(), attempts);
    EXPECT_TRUE(forwards().empty());
    write_file(a_.home / "servers.json", "[]");
    run(servers::reload_servers_from_disk());
    EXPECT_FALSE(view(id));
    ASSERT_TRUE(c.restore());
  }
}

TEST_F(RegistryOverSsh, APermanentFailureWithAnAddressWaitsForThatAddress) {
  // nolm gone from B's PATH, and B's server holding its hellos unanswered:
  // neither road answers yet.
  const fs::path nolm = bed->far_home / ".local/bin/nolm";
  fs::rename(nolm, bed->far_home / "nolm.away");
  json config = b_config("tunl0001");
  config["url"] = "ws://127.0.0.1:" + std::to_string(ssh::kRemoteServerPort);
  write_file(a_.home / "servers.json", json::array({config}).dump());
  ASSERT_TRUE(run(store::store_credential(machines::server_key("tunl0001"), bed->far_token)));
  start(a_);
  ASSERT_TRUE(bed->serve->pause());
  start_registry();
  ASSERT_TRUE(eventually([] {
    auto v = view("tunl0001");
    return v && v->error && v->error->starts_with("Waiting");
  }));
  auto v = view("tunl0001");
  EXPECT_EQ(v->status, ServerStatus::Disconnected);
  EXPECT_EQ(v->error,
            "Waiting for its tunnel address to answer. Nolm isn't installed on 127.0.0.1.");
  EXPECT_EQ(v->fix, std::optional<ssh::Fix>(ssh::fix::Install{}));
  // The address answers once B's server goes on: connected through it.
  bed->serve->resume();
  ASSERT_TRUE(eventually([] { return status_is("tunl0001", ServerStatus::Connected); }, 20s));
  auto links = servers::devaze_link_list();
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].url, config["url"]);
  EXPECT_TRUE(forwards().empty());
  fs::rename(bed->far_home / "nolm.away", nolm);
}

TEST_F(RegistryOverSsh, AnAddCancelledWhileItsCheckRunsEndsItsSshAndStoresNothing) {
  // The far side's service manager never answers: the check waits on it.
  const auto systemctl = bed->far_home / ".local/bin/systemctl";
  write_file(systemctl, "#!/bin/sh\nexec sleep 600\n");
  fs::permissions(systemctl, fs::perms(0755));
  start_registry({.executable = "/nonexistent/nolm-app"});
  auto adding = std::async(std::launch::async, [&] {
    return run(servers::add_ssh_server_command(login(), std::string("B"), "t1"));
  });
  const bool checking = eventually([] { return !forwards().empty(); });
  servers::cancel_add_ticket("t1");
  const bool ended = adding.wait_for(30s) == std::future_status::ready;
  fs::remove(systemctl);
  ASSERT_TRUE(checking) << "no ssh ran for the check";
  ASSERT_TRUE(ended);
  auto added = adding.get();
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error(), "cancelled");
  EXPECT_TRUE(eventually([] { return forwards().empty(); }));
  EXPECT_FALSE(fs::exists(a_.home / "servers.json"));
  for (const auto& v : servers::servers_snapshot()) EXPECT_EQ(v.id, "local");
}

}  // namespace
}  // namespace nolm::testing

namespace nolm::testing {
namespace {

// A bound socket that does not listen: the port is taken, and connecting
// to it is refused.
struct TakenPort {
  int fd = -1;
  std::uint16_t port = 0;
  TakenPort() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    port = ntohs(a.sin_port);
  }
  ~TakenPort() { ::close(fd); }
};

std::string get_through(std::uint16_t port) {
  return run_text("curl -s --max-time 20 http://127.0.0.1:" + std::to_string(port) + "/");
}

// The ssh children of this process that forward a dev-server port (not the
// connection's own forward).
std::vector<std::string> port_forwards() {
  std::vector<std::string> out;
  for (const auto& pid : ssh_bed::ssh_children(::getpid())) {
    std::string cmdline = read_file("/proc/" + pid + "/cmdline");
    if (cmdline.find(std::string("\0-N\0", 4)) != std::string::npos) out.push_back(pid);
  }
  return out;
}

TEST_F(RegistryOverSsh, DevServerPortsOfBOpenHereOverSsh) {
  const std::string id = add_b();
  ASSERT_FALSE(id.empty());
  // A dev server as the far user, on a port of the far loopback.
  const std::uint16_t remote = [] {
    TakenPort p;
    return p.port;
  }();
  fs::create_directories(bed->far_home / "site");
  write_file(bed->far_home / "site" / "index.html", "far page");
  Program dev = start_program_at(
      "/usr/bin/setpriv",
      {"--reuid", std::to_string(ssh_bed::kFarUid), "--regid", std::to_string(ssh_bed::kFarUid),
       "--clear-groups", "/usr/bin/python3", "-m", "http.server", std::to_string(remote), "--bind",
       "127.0.0.1", "--directory", (bed->far_home / "site").string()},
      environment_with({}), scratch_ / "dev.err");
  ASSERT_TRUE(eventually([&] { return ssh_bed::port_open(remote); }));

  auto local = run(servers::forward_dev_port(id, remote));
  ASSERT_TRUE(local) << local.error();
  EXPECT_EQ(get_through(*local), "far page");
  auto again = run(servers::forward_dev_port(id, remote));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *local);
  ASSERT_EQ(port_forwards().size(), 1u);

  // ssh gone: the next call makes a new forward in place of the dead one.
  const std::string first = port_forwards()[0];
  ::kill(std::stoi(first), SIGKILL);
  ASSERT_TRUE(eventually([&] { return ssh_bed::ended(first); }));
  auto renewed = run(servers::forward_dev_port(id, remote));
  ASSERT_TRUE(renewed) << renewed.error();
  EXPECT_EQ(get_through(*renewed), "far page");

  // Exactly the batch options, the one forward and the destination: no far
  // command, nothing read from its input.
  const std::string second = port_forwards().at(0);
  std::string argv = read_file("/proc/" + second + "/cmdline");
  std::replace(argv.begin(), argv.end(), '\0', ' ');
  EXPECT_TRUE(
      argv.ends_with(" -N -o BatchMode=yes -o ConnectTimeout=10 -o ExitOnForwardFailure=yes "
                     "-o ServerAliveInterval=15 -o ServerAliveCountMax=3 -L 127.0.0.1:" +
                     std::to_string(*renewed) + ":localhost:" + std::to_string(remote) + " -p " +
                     std::to_string(bed->port) + " -- nolmfar@127.0.0.1 "))
      << argv;
  ::kill(std::stoi(second), SIGKILL);
  ASSERT_TRUE(eventually([&] { return ssh_bed::ended(second); }));

  // A local port taken between the pick and ssh's bind.
  TakenPort taken;
  auto options = servers::forward_options();
  options.tools.free_port = [&]() -> std::expected<uint16_t, std::string> { return taken.port; };
  servers::set_forward_options(options);
  auto refused = run(servers::forward_dev_port(id, remote));
  servers::set_forward_options({});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Could not forward port " + std::to_string(remote) +
                                 " from 127.0.0.1: Could not request local forwarding.");
  EXPECT_TRUE(eventually([] { return port_forwards().empty(); }));

  // An ssh whose child still writes to the pipe after ssh exited: the
  // answer waits for the end of its standard error and names the last line.
  // The child writes once ssh has been reaped (a zombie still answers
  // kill -0), so its words come after the exit was seen, however slow the
  // machine.
  const fs::path late = scratch_ / "late-ssh";
  write_file(late,
             "#!/bin/sh\necho 'first words' >&2\n"
             "(while kill -0 $$ 2>/dev/null; do sleep 0.01; done; echo 'last words' >&2; "
             "echo >&2) &\nexit 255\n");
  fs::permissions(late, fs::perms::owner_all);
  options = servers::forward_options();
  options.tools.ssh = late.string();
  servers::set_forward_options(options);
  auto cut_short = run(servers::forward_dev_port(id, remote));
  servers::set_forward_options({});
  ASSERT_FALSE(cut_short);
  EXPECT_EQ(cut_short.error(),
            "Could not forward port " + std::to_string(remote) + " from 127.0.0.1: last words");

  // An ssh whose child keeps the pipe open and writes on: the answer comes
  // after the 1 s wait for the collector, and the collector stops with the
  // dropped forward, so the child's next write finds no reader.
  const fs::path holder = scratch_ / "holding-ssh";
  const fs::path no_reader = scratch_ / "no-reader";
  write_file(holder,
             "#!/bin/sh\necho 'first words' >&2\n(trap '' PIPE; i=0; while [ $i -lt 300 ]; do "
             "echo tick >&2 || { touch '" +
                 no_reader.string() +
                 "'; exit 0; }; "
                 "i=$((i+1)); sleep 0.1; done) &\nexit 255\n");
  fs::permissions(holder, fs::perms::owner_all);
  options = servers::forward_options();
  options.tools.ssh = holder.string();
  servers::set_forward_options(options);
  auto held = run(servers::forward_dev_port(id, remote));
  servers::set_forward_options({});
  ASSERT_FALSE(held);
  EXPECT_TRUE(held.error().starts_with("Could not forward port " + std::to_string(remote) +
                                       " from 127.0.0.1: "))
      << held.error();
  EXPECT_TRUE(eventually([&] { return fs::exists(no_reader); }, std::chrono::seconds(20)));

  // B off: no forward is left behind.
  auto made = run(servers::forward_dev_port(id, remote));
  ASSERT_TRUE(made) << made.error();
  switch_server(id, false);
  EXPECT_TRUE(eventually([] { return port_forwards().empty(); }));
}

}  // namespace
}  // namespace nolm::testing

namespace nolm::testing {
namespace {

TEST_F(RegistryOverSsh, FilesGoToAndComeFromBThroughItsForward) {
  const std::string id = add_b();
  ASSERT_FALSE(id.empty());
  const fs::path shot = scratch_ / "shot.png";
  write_file(shot, std::string(300000, 'p'));
  auto stored = run(servers::upload_to_server(id, shot, "up-b"));
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_TRUE(stored->starts_with((bed->far_home / ".nolm").string())) << *stored;
  auto part = run(servers::fetch_server_file("bytes=0-1023", id, *stored));
  ASSERT_TRUE(part) << part.error();
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->content_range, "bytes 0-1023/300000");
  EXPECT_EQ(part->body, std::string(1024, 'p'));
}

TEST_F(RegistryOverSsh, ASignInTerminalLogsInToBAndRunsTheCommandUnchanged) {
  const std::string id = add_b();
  ASSERT_FALSE(id.empty());
  // A terminal with no window: it runs the script, its output kept.
  const fs::path bin = scratch_ / "term-bin";
  fs::create_directories(bin);
  const fs::path out = scratch_ / "terminal.out";
  write_file(bin / "x-terminal-emulator",
             "#!/bin/sh\nshift\n\"$@\" > " + out.string() + " 2>&1 < /dev/null\nexit 0\n");
  fs::permissions(bin / "x-terminal-emulator", fs::perms::owner_all);
  ScopedEnv path("PATH", (bin.string() + ":" + std::getenv("PATH")).c_str());
  ASSERT_TRUE(run(servers::run_login_on_server(id, "echo 'x'")));
  EXPECT_TRUE(eventually(
      [&] {
        const std::string text = slurp(out);
        return text.find("\nx\n") != std::string::npos || text.starts_with("x\n");
      },
      30s))
      << slurp(out);
  // The script's last lines follow the command's output.
  EXPECT_TRUE(eventually([&] { return slurp(out).find("Finished (exit 0)") != std::string::npos; }))
      << slurp(out);
}

}  // namespace
}  // namespace nolm::testing
