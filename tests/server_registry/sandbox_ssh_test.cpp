// Sandbox machines in the registry, on the SSH test bed: the far server
// is the sandbox (its sshd sets BOAT_ID), the near ~/.ssh/config leads to
// it through "Host sb", the fake boat tool sits in ~/.ascii/bin and the
// sandbox service is the local HTTPS fixture. These run inside the CTest
// entry "servers.sandbox_bed" and skip elsewhere.
#include <signal.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <future>
#include <regex>

#include "base/time.h"
#include "http/http_client.h"
#include "https_fixture.h"
#include "server_registry/registry_fixture.h"
#include "server_registry/sandbox.h"
#include "support/source_paths.h"
#include "support/ssh_bed.h"

namespace nolm::testing {
namespace {

using namespace std::chrono_literals;
using servers::BoatPhase;
using servers::ServerStatus;
using ssh_bed::Bed;

// Runs a live registry against a sandbox whose state the tests steer from three sides: the sshd
// process, the JSON answers given to the fake tool, and the replies queued in the HTTPS service. A
// test usually stores a server in servers.json, sets the tool's answer, starts the registry and
// then polls the visible status, since the work happens in the background. What the registry did
// is read back from the tool's call log, the recorded service requests and the files it saved. The
// bed is shared by the whole suite, so TearDown has to return it to its first port with sshd
// running.
Bed* sandbox_bed = nullptr;
// The stored id by default, and the one the far server reports on connecting. Expected tool calls
// and service paths spell it out as text, so a change here must be made there too.
constexpr const char* kSandbox = "bx_23456789";

// Holds the bed pointer, the port the bed had at the start and a service of its own for each test.
// The service is built from scratch_, which belongs to the base class and so exists before it.
class SandboxOverSsh : public Registry {
 protected:
  static void SetUpTestSuite() { sandbox_bed = ssh_bed::shared_bed(); }
  SandboxOverSsh() : service_(scratch_.path()) {}
  void SetUp() override {
    // A skip returns before bed_ is set, and TearDown takes the null pointer as the sign that
    // there is nothing to undo.
    if (!ssh_bed::in_bed()) GTEST_SKIP() << "runs inside the namespace of servers.sandbox_bed";
    bed_ = sandbox_bed;
    ASSERT_TRUE(bed_->failure.empty()) << bed_->failure;
    // Kept so that TearDown can tell whether a test moved the sshd and move it back.
    first_port_ = bed_->port;
    bed_->trust_directly();
    // The service uses its own certificate, so HTTPS requests to it need this extra CA. The
    // setting outlives the fixture object, which is why TearDown clears it.
    http::set_extra_ca_file(service_.certificate().string());
    // The tool where find_boat looks first, logged in to the service.
    const fs::path bin = scratch_ / "user-t/.ascii/bin";
    fs::create_directories(bin);
    // The wrapper hands its own path on as the first argument. The answers and the call log used
    // below are named after that same path, with .state and .calls added.
    write_file(bin / "boat", "#!/bin/sh\nexec python3 '" + std::string(NOLM_SOURCE_DIR) +
                                 "/tests/peers/fake_boat/boat.py' \"$0\" \"$@\"\n");
    fs::permissions(bin / "boat", fs::perms::owner_all);
    fs::create_directories(scratch_ / "user-t/.config/ascii/boat");
    // This token is what the tests later look for as "Bearer boat-token" in the service's
    // requests.
    write_file(scratch_ / "user-t/.config/ascii/boat/config.json", R"({"token":"boat-token"})");
    // Must be written before the registry starts, so that requests to the sandbox service go to
    // the local fixture.
    write_file(a_.home / "settings.json", json{{"boatApi", service_.url() + "/api/v1"}}.dump());
    write_sb_config();
    tool_running();
  }
  void TearDown() override {
    if (!bed_) return;
    // The registry goes first, so that it is not still reconnecting while the login file and the
    // sshd change under it.
    servers::reset_registry_for_tests();
    http::set_extra_ca_file("");
    // Where a test turned this path into a symbolic link, the link itself is removed and not its
    // target, so the next SetUp writes a plain file again.
    fs::remove(bed_->near_home / ".ssh/config");
    // listen_on also starts the sshd, so the check after it matters for tests that stopped the
    // sshd and left the port alone.
    if (bed_->port != first_port_) listen_on(first_port_);
    if (!bed_->sshd) {
      EXPECT_TRUE(bed_->start_sshd());
    }
  }

  fs::path tool() const { return scratch_ / "user-t/.ascii/bin/boat"; }
  // Replaces the whole state file: a command missing from the new value loses its earlier answer.
  // That is why callers repeat entries such as "extend" when they change "info".
  void tool_state(const json& s) { write_file(tool().string() + ".state", s.dump()); }
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(bed_->port); }
  // The value of "out" is JSON packed as a string, because it stands for text the tool prints. The
  // endpoint is read from bed_->port at the time of the call, so a moved sandbox needs a new
  // tool_running() after listen_on().
  json running_info() const {
    return {{"out", json{{"sandbox", {{"state", "running"}, {"sshEndpoint", endpoint()}}}}.dump()}};
  }
  void tool_running(json more = json::object()) {
    json s = {{"info", running_info()}};
    // Keys in `more` win over the default, so passing an "info" there would replace the running
    // answer.
    s.update(more);
    tool_state(s);
  }
  // Returns the logged lines of one command in order, arguments joined by "|", as in
  // "info|bx_23456789|--json". The "|" in the prefix keeps a command from matching a longer one
  // that starts with the same letters.
  std::vector<std::string> tool_calls(const std::string& command) const {
    std::vector<std::string> out;
    std::istringstream in(read_file(tool().string() + ".calls"));
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with(command + "|")) out.push_back(line);
    }
    return out;
  }
  fs::path ssh_config() const { return bed_->near_home / ".ssh/config"; }
  // The unrelated "Host other" block and the comment line are there so that a comparison of the
  // whole file also shows that a rewrite of "sb" left the rest as it was.
  std::string sb_config(uint16_t port) const {
    return "# the user's own\nHost other\n  HostName 10.1.1.1\n\nHost sb\n  HostName 127.0.0.1\n  "
           "Port " +
           std::to_string(port) + "\n  User nolmfar\n";
  }
  void write_sb_config() { write_file(ssh_config(), sb_config(bed_->port)); }
  // The sandbox's sshd on `port` (its old sessions ended).
  void listen_on(uint16_t port) {
    // Dropping the old process before the config changes ends its sessions. Neither ~/.ssh/config
    // nor the tool's answer is touched here, so after a move both still name the old port until a
    // test changes them.
    bed_->sshd.reset();
    std::string config = read_file(bed_->sshd_dir / "config");
    config = std::regex_replace(config, std::regex("ListenAddress 127.0.0.1:[0-9]+"),
                                "ListenAddress 127.0.0.1:" + std::to_string(port));
    write_file(bed_->sshd_dir / "config", config);
    bed_->port = port;
    ASSERT_TRUE(bed_->start_sshd());
  }
  // The trailing newline is cut so that the key can go into a JSON answer, and so that a test can
  // append a comment to it on the same line.
  std::string host_key() const {
    std::string key = read_file(bed_->sshd_dir / "host_key.pub");
    while (!key.empty() && key.back() == '\n') key.pop_back();
    return key;
  }
  // A stored sandbox server reached through "sb".
  std::string store_sandbox(std::optional<std::string> endpoint, const std::string& id = kSandbox) {
    // Without an endpoint the key is left out entirely, as for a server whose sandbox address was
    // never learned. The file has to be in place before the registry starts.
    json boat = {{"id", id}};
    if (endpoint) boat["endpoint"] = *endpoint;
    write_file(a_.home / "servers.json", json::array({{{"id", "5b000001"},
                                                       {"name", "sb"},
                                                       {"url", ""},
                                                       {"ssh", {{"dest", "sb"}}},
                                                       {"boat", boat}}})
                                             .dump());
    return "5b000001";
  }
  void start_sandbox_registry(servers::MachineTimes times = {}) {
    servers::StartOptions options;
    options.machine_times = times;
    start(a_);
    start_registry(options);
    // The local server being connected shows that the registry is up. A sandbox server may still
    // be connecting at this point, so tests wait for it separately.
    ASSERT_TRUE(eventually([] { return status_is("local", ServerStatus::Connected); }, 40s));
  }
  static servers::MachineTimes short_times() {
    servers::MachineTimes t;
    t.stopped_poll = 200ms;  // the program's 30 s
    t.resume_check = 50ms;
    t.connect_check = 50ms;
    t.connect_wait = 20s;
    t.resume_wait = 60s;
    return t;
  }
  // Empty both for an unknown server and for one without sandbox state. Tests that expect it empty
  // first wait for the server to be connected, which rules out the first case.
  std::optional<servers::BoatState> boat_of(const std::string& id) {
    auto v = view(id);
    return v ? v->boat : std::nullopt;
  }
  // Gives three different texts for no entry, no error and an error, so it serves both as a wait
  // condition and as the message of a failed check.
  std::string why(const std::string& id) {
    auto v = view(id);
    return v ? v->error.value_or("(no error)") : "no entry";
  }

  Bed* bed_ = nullptr;
  uint16_t first_port_ = 0;
  peers::HttpsFixture service_;
};

TEST_F(SandboxOverSsh, AServerAddedByItsLoginAdoptsTheSandboxItReports) {
  start_sandbox_registry();
  json added = request(a_, {{"cmd", "add_server"}, {"name", "sb"}, {"address", "ssh sb"}});
  ASSERT_EQ(added["status"], "server") << added.dump();
  const std::string id = added["server"]["id"];
  ASSERT_TRUE(eventually([&] { return status_is(id, ServerStatus::Connected); }, 40s)) << why(id);
  // The sandbox id is saved separately from the status change, so being connected does not yet
  // mean that the file has it. One entry is expected because the local server is not written
  // there.
  ASSERT_TRUE(eventually([&] {
    json saved = read_json(a_.home / "servers.json");
    return saved.size() == 1 && saved[0].contains("boat");
  })) << read_file(a_.home / "servers.json");
  json saved = read_json(a_.home / "servers.json");
  EXPECT_EQ(saved[0]["boat"], (json{{"id", kSandbox}, {"endpoint", endpoint()}}));
  EXPECT_EQ(view(id)->kind, servers::ServerKind::Boat);
  ASSERT_TRUE(boat_of(id));
  EXPECT_EQ(boat_of(id)->phase, BoatPhase::Running);
  ASSERT_FALSE(tool_calls("info").empty());
  // The request named no sandbox, so the id passed to the tool here came from the far server.
  EXPECT_EQ(tool_calls("info")[0], "info|bx_23456789|--json");
}

TEST_F(SandboxOverSsh, AReportedIdOtherThanTheStoredOneIsIgnored) {
  const std::string id = store_sandbox(std::nullopt, "bx_33333333");
  start_sandbox_registry();
  ASSERT_TRUE(eventually([&] { return status_is(id, ServerStatus::Connected); }, 40s)) << why(id);
  // The stored id differs from the reported bx_23456789. The connection still stands, but no
  // sandbox state is attached, the tool is not asked and the stored id stays.
  EXPECT_EQ(boat_of(id), std::nullopt);
  EXPECT_TRUE(tool_calls("info").empty());
  EXPECT_EQ(read_json(a_.home / "servers.json")[0]["boat"], (json{{"id", "bx_33333333"}}));
}

TEST_F(SandboxOverSsh, AStoppedSandboxIsAskedAgainEachTickUntilItRuns) {
  const std::string id = store_sandbox(endpoint());
  // This answer has "state" at the top level, while running_info() nests it under "sandbox". The
  // tests rely on both shapes being read.
  tool_state({{"info", {{"out", R"({"state":"stopped"})"}}}});
  bed_->sshd.reset();
  start_sandbox_registry(short_times());
  ASSERT_TRUE(eventually([&] { return why(id) == "Stopped"; }, 40s)) << why(id);
  ASSERT_TRUE(boat_of(id));
  EXPECT_EQ(boat_of(id)->phase, BoatPhase::Stopped);
  // Asked again every (200 ms) tick, and no new attempt meanwhile.
  EXPECT_TRUE(eventually([&] { return tool_calls("info").size() >= 4; }, 20s));
  EXPECT_EQ(why(id), "Stopped");
  // The sshd comes up before the tool says running, so the attempt which that answer sets off
  // finds something listening.
  ASSERT_TRUE(bed_->start_sshd());
  tool_running();
  EXPECT_TRUE(eventually([&] { return status_is(id, ServerStatus::Connected); }, 40s)) << why(id);
  EXPECT_EQ(boat_of(id)->phase, BoatPhase::Running);
}

TEST_F(SandboxOverSsh, TwoResumesRunTheToolOnceAndBothEndConnected) {
  const std::string id = store_sandbox(endpoint());
  // The one-second sleep keeps the first resume under way long enough for the second call to
  // arrive while the phase is still Resuming.
  tool_state({{"info", {{"out", R"({"state":"stopped"})"}}},
              {"resume", {{"sleep", 1}, {"out", "{}"}, {"then", {{"info", running_info()}}}}}});
  service_.answer("POST", "/api/v1/sandboxes/bx_23456789/sshkey",
                  {.body = json{{"hostKey", host_key()}, {"sshEndpoint", endpoint()}}.dump()});
  bed_->sshd.reset();
  start_sandbox_registry(short_times());
  ASSERT_TRUE(eventually([&] { return why(id) == "Stopped"; }, 40s)) << why(id);
  ASSERT_TRUE(bed_->start_sshd());
  auto first = std::async(std::launch::async, [&] { return run(servers::resume_boat(id, false)); });
  // Without this wait the second call could start before the first had marked the sandbox, and the
  // test would not show a resume joining one in progress.
  ASSERT_TRUE(eventually([&] { return boat_of(id) && boat_of(id)->phase == BoatPhase::Resuming; }));
  auto second =
      std::async(std::launch::async, [&] { return run(servers::resume_boat(id, false)); });
  // The limit lies above the 60 s resume_wait, so a resume that runs out of time comes back as an
  // error and not as a hung future.
  ASSERT_EQ(first.wait_for(90s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(90s), std::future_status::ready);
  auto a = first.get();
  auto b = second.get();
  EXPECT_TRUE(a) << a.error();
  EXPECT_TRUE(b) << b.error();
  EXPECT_EQ(tool_calls("resume"), (std::vector<std::string>{"resume|bx_23456789|--json"}));
  EXPECT_TRUE(status_is(id, ServerStatus::Connected));
  // The resume task marks it running once it sees the connection too.
  EXPECT_TRUE(eventually([&] { return boat_of(id)->phase == BoatPhase::Running; }));
  // The login was brought up to date with the service, its file unchanged.
  ASSERT_EQ(service_.request_count(), 1u);
  EXPECT_NE(service_.requests()[0].headers.find("Bearer boat-token"), std::string::npos);
  EXPECT_EQ(read_file(ssh_config()), sb_config(bed_->port));
  // Connected: a resume succeeds at once.
  EXPECT_TRUE(run(servers::resume_boat(id, false)));
  EXPECT_EQ(tool_calls("resume").size(), 1u);
}

TEST_F(SandboxOverSsh, AFailingResumeEndsStoppedWithTheToolsReason) {
  const std::string id = store_sandbox(endpoint());
  // A plain line comes before the JSON on purpose: the reason has to be found in mixed output, and
  // "quota reached" alone must reach both the caller and the note.
  tool_state({{"info", {{"out", R"({"state":"stopped"})"}}},
              {"resume", {{"exit", 1}, {"out", "resuming\n{\"error\":\"quota reached\"}\n"}}}});
  bed_->sshd.reset();
  start_sandbox_registry(short_times());
  ASSERT_TRUE(eventually([&] { return why(id) == "Stopped"; }, 40s)) << why(id);
  auto resumed = run(servers::resume_boat(id, false));
  ASSERT_FALSE(resumed);
  EXPECT_EQ(resumed.error(), "quota reached");
  EXPECT_EQ(boat_of(id)->phase, BoatPhase::Stopped);
  EXPECT_EQ(boat_of(id)->note, "quota reached");
}

TEST_F(SandboxOverSsh, ExtendingRunsTheToolWithTheLifetimeAndClearsTheAlerts) {
  const std::string id = store_sandbox(endpoint());
  tool_running({{"extend", {{"out", "{}"}}}});
  start_sandbox_registry();
  ASSERT_TRUE(eventually([&] { return status_is(id, ServerStatus::Connected); }, 40s)) << why(id);
  events::EventCapture events(sink_);
  ASSERT_TRUE(run(servers::extend_boat(id, 90)));
  // The lifetime is given in minutes and handed to the tool in seconds: 90 becomes 5400.
  EXPECT_EQ(tool_calls("extend"),
            (std::vector<std::string>{"extend|bx_23456789|--ttl|5400|--json"}));
  EXPECT_TRUE(eventually([&] {
    for (const auto& e : events.events()) {
      if (e.name != "server_event") continue;
      json v = json::parse(e.payload);
      if (v["server"] == "local" && v["event"] == "boat_alerts" &&
          v["payload"] == json{{"alerts", json::array()}})
        return true;
    }
    return false;
  }));
  // The tool's answer after the extension gives the list its stop time; the
  // phase is left to the poller, even when the answer says stopped.
  ASSERT_TRUE(boat_of(id));
  const BoatPhase before = boat_of(id)->phase;
  // Cut to whole seconds so that the time survives being written as text and compared with
  // stops_at below.
  const auto stop = std::chrono::time_point_cast<std::chrono::seconds>(
      std::chrono::system_clock::now() + std::chrono::hours(3));
  json stopped = {{"sandbox", {{"state", "stopped"}, {"archiveAfter", format_rfc3339(stop)}}}};
  tool_state({{"info", {{"out", stopped.dump()}}}, {"extend", {{"out", "{}"}}}});
  ASSERT_TRUE(run(servers::extend_boat(id, 30)));
  ASSERT_TRUE(boat_of(id));
  EXPECT_EQ(boat_of(id)->phase, before);
  EXPECT_NE(before, BoatPhase::Stopped);
  EXPECT_EQ(boat_of(id)->stops_at, format_rfc3339_offset(stop));
  EXPECT_EQ(run(servers::extend_boat("nope", 5)).error(), "no such server");
  EXPECT_EQ(run(servers::extend_boat("local", 5)).error(), "This server is not a boat sandbox.");
}

TEST_F(SandboxOverSsh, ThePollerChecksOftenNearTheStopAndStopsAStoppedSandbox) {
  const std::string id = store_sandbox(endpoint());
  auto with_stop = [&](std::chrono::seconds ahead) {
    const auto at = std::chrono::system_clock::now() + ahead;
    json info = {{"sandbox",
                  {{"state", "running"},
                   {"sshEndpoint", endpoint()},
                   {"archiveAfter", format_rfc3339(at)}}}};
    tool_state({{"info", {{"out", info.dump()}}}});
  };
  // Fifteen minutes ahead has to count as near the stop, which selects the 300 ms check_near.
  with_stop(std::chrono::minutes(15));
  // The program's 30 s tick, 60 s near the stop and 300 s otherwise, each
  // made 100 times shorter or more.
  auto times = short_times();
  times.boat_tick = 100ms;
  times.check_near = 300ms;
  times.check_every = 60s;
  start_sandbox_registry(times);
  ASSERT_TRUE(eventually([&] { return status_is(id, ServerStatus::Connected); }, 40s)) << why(id);
  events::EventCapture events(sink_);
  servers::spawn_registry_work(servers::boat_poller());
  // Connecting may already have asked the tool, so the calls are counted from here. Three more
  // within 20 s fit the 300 ms rate and not the 60 s of check_every.
  const auto seen = tool_calls("info").size();
  EXPECT_TRUE(eventually([&] { return tool_calls("info").size() >= seen + 3; }, 20s));
  // A check that finds it stopped ends its connection; it shows stopped.
  bed_->sshd.reset();
  tool_state({{"info", {{"out", R"({"state":"stopped"})"}}}});
  EXPECT_TRUE(eventually([&] { return why(id) == "Stopped"; }, 20s)) << why(id);
  EXPECT_EQ(boat_of(id)->phase, BoatPhase::Stopped);
  auto alerts = [&] {
    int n = 0;
    for (const auto& e : events.events()) {
      if (e.name == "server_event" && json::parse(e.payload)["event"] == "boat_alerts") ++n;
    }
    return n;
  };
  // Counted since the capture began, so the earlier checks that found the sandbox running must not
  // have sent alerts either.
  EXPECT_EQ(alerts(), 1);
}

TEST_F(SandboxOverSsh, ASandboxBackOnANewAddressGetsItsLoginRewrittenAndReconnects) {
  const std::string id = store_sandbox(endpoint());
  start_sandbox_registry(short_times());
  ASSERT_TRUE(eventually([&] { return status_is(id, ServerStatus::Connected); }, 40s)) << why(id);
  // A symbolic link at ~/.ssh/config stays one.
  const fs::path real = bed_->near_home / "dotfiles-ssh-config";
  fs::rename(ssh_config(), real);
  fs::create_symlink(real, ssh_config());

  // The sandbox moves: another port, a new host key, its sessions ended.
  auto moved = ssh::free_local_port();
  ASSERT_TRUE(moved);
  const uint16_t old_port = bed_->port;
  bed_->sshd.reset();
  ASSERT_TRUE(bed_->new_host_key());
  // Both the tool's answer and the service's reply below use endpoint(), and the reply also
  // carries the host key, so the new key and port must be in place first.
  listen_on(*moved);
  tool_running();
  service_.answer(
      "POST", "/api/v1/sandboxes/bx_23456789/sshkey",
      {.body =
           json{{"hostKey", host_key() + " root@sandbox"}, {"sshEndpoint", endpoint()}}.dump()});
  // Kills the ssh clients this process started, so that the registry sees its connection lost and
  // begins to look for the sandbox again.
  for (const auto& pid : ssh_bed::ssh_children(::getpid())) ::kill(std::stoi(pid), SIGKILL);

  // The status could still read Connected from before the kill. Waiting for the service request
  // first makes the next wait about the new connection.
  ASSERT_TRUE(eventually([&] { return service_.request_count() >= 1; }, 40s)) << why(id);
  ASSERT_TRUE(eventually([&] { return status_is(id, ServerStatus::Connected); }, 40s)) << why(id);
  auto seen = service_.requests()[0];
  EXPECT_EQ(seen.path, "/api/v1/sandboxes/bx_23456789/sshkey");
  EXPECT_NE(seen.headers.find("Bearer boat-token"), std::string::npos);
  std::string login_key = read_file(bed_->near_home / ".ssh/id_ed25519.pub");
  while (login_key.back() == '\n') login_key.pop_back();
  EXPECT_EQ(json::parse(seen.body), (json{{"key", login_key}}));
  EXPECT_TRUE(fs::is_symlink(ssh_config()));
  // Read through the real file: the new port arrived at the link's target, and nothing else in the
  // text changed.
  EXPECT_EQ(read_file(real), sb_config(*moved));
  EXPECT_NE(read_file(bed_->known_hosts()).find("[127.0.0.1]:" + std::to_string(*moved)),
            std::string::npos);
  // No temporary file from the rewrite may stay behind beside the config.
  for (const auto& e : fs::directory_iterator(bed_->near_home / ".ssh"))
    EXPECT_FALSE(e.path().filename().string().starts_with(".config.nolm-")) << e.path();
  json saved = read_json(a_.home / "servers.json");
  EXPECT_EQ(saved[0]["boat"], (json{{"id", kSandbox}, {"endpoint", endpoint()}}));
  EXPECT_EQ(saved[0]["ssh"], (json{{"dest", "sb"}}));
  // With an unchanged port the checks above could pass without any rewrite.
  EXPECT_NE(*moved, old_port);
}

// The user pointed "Host sb" somewhere else meanwhile: their file is theirs,
// so the sandbox's new address is not written into it and the server says why.
TEST_F(SandboxOverSsh, ASandboxBackOnANewAddressLeavesAHostBlockPointingElsewhereAlone) {
  const std::string id = store_sandbox(endpoint());
  start_sandbox_registry(short_times());
  ASSERT_TRUE(eventually([&] { return status_is(id, ServerStatus::Connected); }, 40s)) << why(id);

  auto elsewhere = ssh::free_local_port();
  auto moved = ssh::free_local_port();
  ASSERT_TRUE(elsewhere && moved);
  // Differs from the stored endpoint in the port alone, which is enough for the block to count as
  // pointing elsewhere.
  const std::string users_own = sb_config(*elsewhere);
  write_file(ssh_config(), users_own);
  listen_on(*moved);
  tool_running();
  for (const auto& pid : ssh_bed::ssh_children(::getpid())) ::kill(std::stoi(pid), SIGKILL);

  const std::string left_alone =
      "It's running again, but the Host sb block in ~/.ssh/config doesn't point at this sandbox "
      "any more, so Nolm left it alone.";
  ASSERT_TRUE(eventually([&] { return why(id) == left_alone; }, 40s)) << why(id);
  EXPECT_EQ(read_file(ssh_config()), users_own);
  // The block is judged before the service is asked, so no key is sent. The saved endpoint also
  // stays at the first port.
  EXPECT_EQ(service_.request_count(), 0u);
  json saved = read_json(a_.home / "servers.json");
  EXPECT_EQ(saved[0]["boat"],
            (json{{"id", kSandbox}, {"endpoint", "127.0.0.1:" + std::to_string(first_port_)}}));
  EXPECT_EQ(saved[0]["ssh"], (json{{"dest", "sb"}}));
}

}  // namespace
}  // namespace nolm::testing
