// Cloud machines in the registry, as the desktop app runs it: Nolm Cloud
// is the local HTTPS fixture, and the machine it lists is B, a real
// headless server on loopback, reached at its address with the listing's
// token.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <future>
#include <thread>

#include "http/http_client.h"
#include "https_fixture.h"
#include "server_registry/cloud.h"
#include "server_registry/cloud_machines.h"
#include "server_registry/registry_fixture.h"
#include "server_registry/sandbox.h"
#include "settings/settings.h"
#include "ssh/tools.h"
#include "store/credentials.h"
#include "store/secret_masking.h"
#include "support/loopback_ports.h"
#include "support/source_paths.h"

namespace nolm::testing {
namespace {

using namespace std::chrono_literals;
using servers::ServerStatus;

// Runs the registry's cloud functions against a scripted HTTPS service and a real server, then
// checks the entries, credentials, files, events and request counts they leave. A typical test
// scripts the service's answers, stores a key with set_cloud_key, which syncs the listing, and
// then acts on the entries that appear. The environment value, the extra certificate and the
// server table are shared by the whole process, so they are put back after a test. The plain tests
// at the end call the naming, the check timing and the phase queries directly, without the
// service.
class CloudMachines : public Registry {
 protected:
  // The URL gets a trailing slash while the tests count requests by the exact path "/machines", so
  // a slash doubled when the two are joined would fail them.
  CloudMachines()
      : service_(scratch_.path()), cloud_url_("NOLM_CLOUD_URL", (service_.url() + "/").c_str()) {
    http::set_extra_ca_file(service_.certificate().string());
  }
  ~CloudMachines() override {
    // The registry is reset before the certificate is withdrawn, and before service_ and
    // cloud_url_, which are destroyed after this body.
    servers::reset_registry_for_tests();
    http::set_extra_ca_file("");
  }

  // The registry without this machine's server; the waits made short.
  void start_cloud_registry(servers::MachineTimes times = short_times()) {
    servers::StartOptions options;
    // Without a local entry, servers.json holds just the cloud machines, so a test can expect one
    // saved entry, or an empty array once the listing is empty.
    options.start_local = false;
    options.machine_times = times;
    start_registry(options);
  }
  // The two failing starts below sit out listing_wait and fresh_connect_wait in full, so these
  // values decide how long that test takes.
  static servers::MachineTimes short_times() {
    servers::MachineTimes t;
    t.listing_wait = 3s;  // the program's 90 s
    t.listing_poll = 100ms;
    t.fresh_connect_wait = 4s;  // the program's 120 s
    t.connect_wait = 4s;
    t.connect_check = 50ms;
    t.resume_check = 50ms;
    // Stays long because the resume test expects the server's refusal as its result, not a wait
    // that ran out.
    t.resume_wait = 30s;
    return t;
  }
  // The same, with refresh_cloud_if_stale's spacing longer than any test.
  static servers::MachineTimes spaced_times() {
    auto t = short_times();
    // Checks here poll for up to 30 s, so 60 s keeps a second spaced refresh from slipping into
    // their request counts.
    t.sync_spacing = 60s;
    return t;
  }
  // A machine without an address has no url key at all, rather than a null one.
  static json machine(const std::string& id, const std::string& state,
                      std::optional<std::string> url) {
    json m = {{"id", id}, {"state", state}};
    if (url) m["url"] = *url;
    return m;
  }
  // Sets what later syncs see, and can be called again to change it. One token, B's, covers the
  // whole list. The delay holds the answer back so that a test can act while a sync is still
  // waiting for it.
  void listing(json machines, std::chrono::milliseconds delay = 0ms) {
    service_.answer("GET", "/machines",
                    {.body = json{{"token", b_.token}, {"machines", std::move(machines)}}.dump(),
                     .delay = delay});
  }
  std::string http_b() const { return "http://127.0.0.1:" + std::to_string(b_.port); }
  // Returns copies taken from one snapshot, so the result does not follow later changes and has to
  // be asked for again after each step.
  static std::vector<servers::ServerView> cloud_views() {
    std::vector<servers::ServerView> out;
    for (const auto& v : servers::servers_snapshot()) {
      if (v.cloud) out.push_back(v);
    }
    return out;
  }
  // Tests look entries up by name because the name follows from the service's id, while the
  // entry's own id is not known beforehand. No value means that no cloud entry has the name.
  static std::optional<std::string> cloud_id_of(const std::string& name) {
    for (const auto& v : cloud_views()) {
      if (v.name == name) return v.id;
    }
    return std::nullopt;
  }
  // A matching request adds true, which counts as 1. The total runs from the start of the fixture,
  // so several tests take a count first and compare against it.
  std::size_t requests(const std::string& method, const std::string& path) const {
    std::size_t n = 0;
    for (const auto& r : service_.requests()) n += r.method == method && r.path == path;
    return n;
  }
  // Keeps the order of the events, so back() is the latest status that was announced.
  static std::vector<json> cloud_events(const events::EventCapture& events) {
    std::vector<json> out;
    for (const auto& e : events.events()) {
      if (e.name == "cloud_changed") out.push_back(json::parse(e.payload));
    }
    return out;
  }
  // The expected payload of a cloud_changed event: the switch, whether a key is stored, and the
  // text of the last sync failure or null.
  static json status(bool on, bool keyed, json error = nullptr) {
    return {{"on", on}, {"keyed", keyed}, {"error", std::move(error)}};
  }

  // Must stay declared before cloud_url_: members are initialised in this order, and the
  // environment value is built from service_.url().
  peers::HttpsFixture service_;
  ScopedEnv cloud_url_;
};

TEST_F(CloudMachines, ARefusedKeyIsNotStoredAndAGoodOneBringsTheListedMachines) {
  start(b_);
  start_cloud_registry();
  events::EventCapture events(sink_);
  service_.answer("GET", "/machines", {.status = 401, .body = R"({"error":"bad key"})"});
  // The 401 has to end the call before anything is kept or announced, which the missing credential
  // and the empty event list show.
  auto refused = run(servers::set_cloud_key("  wrong  "));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Nolm Cloud didn't accept this key.");
  EXPECT_EQ(run(store::read_credential("nolm-cloud")).value(), std::nullopt);
  EXPECT_TRUE(cloud_events(events).empty());

  // Of these three only the first becomes an entry: the second has a slash in its id and the third
  // has no address.
  listing(
      json::array({machine("bx_7f3a", "running", http_b()), machine("bad/id", "running", http_b()),
                   machine("bx_nourl", "running", std::nullopt)}));
  // The space before the key and the newline after it are cut off, as the stored value shows.
  ASSERT_TRUE(run(servers::set_cloud_key(" good-key\n")));
  EXPECT_EQ(run(store::read_credential("nolm-cloud")).value(), "good-key");
  auto id = cloud_id_of("cloud-7f3a");
  ASSERT_TRUE(id);
  EXPECT_EQ(cloud_views().size(), 1u);
  EXPECT_EQ(stored_token(*id), b_.token);
  // Stored as secrets: no session log shows the key or the machine's token.
  EXPECT_TRUE(store::mentions_secret_value("the key is good-key"));
  EXPECT_TRUE(store::mentions_secret_value("token " + b_.token));
  // set_cloud_key does not wait for the connection, so the status is polled, and the entry's error
  // is printed if it does not come.
  ASSERT_TRUE(eventually([&] { return status_is(*id, ServerStatus::Connected); }, 30s))
      << view(*id)->error.value_or("");
  auto shown = view(*id);
  EXPECT_EQ(shown->url, b_.url());
  EXPECT_EQ(shown->kind, servers::ServerKind::Cloud);
  EXPECT_EQ(cloud_events(events).back(), status(true, true));
  EXPECT_TRUE(run(settings::load_settings()).nolmCloud);
  json saved = read_json(a_.home / "servers.json");
  ASSERT_EQ(saved.size(), 1u);
  // The service's own id is saved beside the entry's name, which is that id with "bx_" replaced by
  // "cloud-".
  EXPECT_EQ(saved[0]["cloud"], "bx_7f3a");
  EXPECT_EQ(saved[0]["name"], "cloud-7f3a");
  // The key went to the service as a bearer credential only.
  for (const auto& r : service_.requests())
    EXPECT_NE(r.headers.find("Bearer "), std::string::npos) << r.path;

  // The machine leaves the listing: its entry goes with its token, cache
  // file and transcripts.
  write_cache(*id);
  auto transcripts = run(servers::cloud_transcripts_dir(*id));
  ASSERT_TRUE(transcripts);
  // No session ran on the machine, so the folder and a file are made by hand; without them the
  // check that they are removed would pass on nothing.
  fs::create_directories(*transcripts);
  write_file(*transcripts / "s-1.json", "{}");
  listing(json::array());
  ASSERT_TRUE(run(servers::refresh_cloud_machines()));
  EXPECT_TRUE(cloud_views().empty());
  EXPECT_EQ(stored_token(*id), std::nullopt);
  EXPECT_FALSE(fs::exists(a_.home / "server-cache" / (*id + ".json")));
  EXPECT_FALSE(fs::exists(*transcripts));
  EXPECT_EQ(read_json(a_.home / "servers.json"), json::array());
}

TEST_F(CloudMachines, SyncFailuresShowOnceAndSwitchingOffKeepsTheEntries) {
  start(b_);
  start_cloud_registry();
  listing(json::array({machine("bx_aa", "running", http_b())}));
  ASSERT_TRUE(run(servers::set_cloud_key("k")));
  auto id = cloud_id_of("cloud-aa");
  ASSERT_TRUE(id);
  // Capturing starts after the key is set, so the events of that first sync stay out of the list
  // compared below.
  events::EventCapture events(sink_);
  service_.answer("GET", "/machines", {.status = 503, .body = "<html>"});
  const std::string down = "Nolm Cloud isn't answering right now (503).";
  EXPECT_EQ(run(servers::refresh_cloud_machines()).error(), down);
  EXPECT_EQ(run(servers::refresh_cloud_machines()).error(), down);
  // Two refreshes failed with the same text and one event is expected: a repeat that changes
  // nothing is not announced again.
  EXPECT_EQ(cloud_events(events), (std::vector<json>{status(true, true, down)}));
  // A failed listing is not an empty one: the entry stays, with the same id.
  EXPECT_EQ(cloud_id_of("cloud-aa"), id);
  listing(json::array({machine("bx_aa", "running", http_b())}));
  ASSERT_TRUE(run(servers::refresh_cloud_machines()));
  // The next good sync clears the error, and that change is announced.
  EXPECT_EQ(cloud_events(events).back(), status(true, true));

  ASSERT_TRUE(run(servers::set_cloud_on(false)));
  EXPECT_FALSE(view(*id)->on);
  EXPECT_EQ(read_json(a_.home / "servers.json")[0]["off"], true);
  const auto asked = service_.request_count();
  // Off: a sync asks nothing.
  ASSERT_TRUE(run(servers::refresh_cloud_machines()));
  EXPECT_EQ(service_.request_count(), asked);
  ASSERT_TRUE(run(servers::set_cloud_on(true)));
  EXPECT_TRUE(view(*id)->on);
  EXPECT_TRUE(eventually([&] { return status_is(*id, ServerStatus::Connected); }, 30s));

  // A blank key removes every cloud entry and leaves the switch.
  ASSERT_TRUE(run(servers::set_cloud_key("   ")));
  EXPECT_TRUE(cloud_views().empty());
  EXPECT_EQ(run(store::read_credential("nolm-cloud")).value(), std::nullopt);
  EXPECT_EQ(cloud_events(events).back(), status(true, false));
}

TEST_F(CloudMachines, ThreeLocalChangesDuringOneListingMakeTheSyncGiveUp) {
  start(b_);
  start_cloud_registry();
  listing(json::array({machine("bx_a1", "running", http_b()), machine("bx_a2", "running", http_b()),
                       machine("bx_a3", "running", http_b())}));
  ASSERT_TRUE(run(servers::set_cloud_key("k")));
  // Three machines are needed, as each of the three listings below must be overtaken by a drop of
  // its own.
  ASSERT_EQ(cloud_views().size(), 3u);
  for (const char* m : {"/machines/bx_a1", "/machines/bx_a2", "/machines/bx_a3"})
    service_.answer("DELETE", m, {.status = 204, .body = "", .content_type = ""});
  // Each listing takes 3 s; a drop (a loopback DELETE and a file write)
  // lands well inside it.
  listing(
      json::array({machine("bx_a1", "running", http_b()), machine("bx_new", "running", http_b())}),
      3s);
  const auto before = requests("GET", "/machines");
  // Runs on its own thread because the refresh blocks through its slow listings while this thread
  // makes the drops.
  auto sync = std::async(std::launch::async, [] { return run(servers::refresh_cloud_machines()); });
  for (int i = 1; i <= 3; ++i) {
    // Request number before + i shows that the i-th listing is under way. Dropping a machine now
    // makes that answer outdated, so the sync has to ask again: before + 1, + 2, + 3.
    ASSERT_TRUE(eventually([&] { return requests("GET", "/machines") >= before + i; }, 30s));
    ASSERT_TRUE(run(servers::drop_cloud_machine(*cloud_id_of("cloud-a" + std::to_string(i)))));
  }
  ASSERT_EQ(sync.wait_for(60s), std::future_status::ready);
  // Giving up counts as success, not as a failure: the call returns no error and the status below
  // shows none. The count stops at before + 3, so there is no fourth listing.
  EXPECT_TRUE(sync.get());
  EXPECT_EQ(requests("GET", "/machines"), before + 3);
  // Nothing of the listings was applied: no bx_new, and bx_a1 stays dropped.
  EXPECT_TRUE(cloud_views().empty());
  EXPECT_EQ(run(servers::cloud_status()).error, std::nullopt);
}

TEST_F(CloudMachines, SyncSoonKeepsItsSpacingAndThePollerAsksAgain) {
  start_cloud_registry(spaced_times());
  listing(json::array());
  ASSERT_TRUE(run(servers::set_cloud_key("k")));
  const auto before = requests("GET", "/machines");
  ASSERT_TRUE(run(servers::refresh_cloud_machines()));
  run(servers::refresh_cloud_if_stale());
  run(servers::refresh_cloud_if_stale());
  // The one request comes from refresh_cloud_machines; both refresh_cloud_if_stale calls fall
  // within the 60 s spacing after it and ask nothing.
  EXPECT_EQ(requests("GET", "/machines"), before + 1);
  servers::spawn_registry_work(servers::cloud_poller(100ms));
  // The poller follows its own 100 ms interval, not the 60 s spacing: one request from above and
  // three rounds make before + 4.
  EXPECT_TRUE(eventually([&] { return requests("GET", "/machines") >= before + 4; }, 30s));
}

TEST_F(CloudMachines, SwitchingOnRefreshesUnlessARefreshJustAskedTheService) {
  start_cloud_registry(spaced_times());
  listing(json::array());
  ASSERT_TRUE(run(servers::set_cloud_key("k")));
  auto before = requests("GET", "/machines");
  ASSERT_TRUE(run(servers::refresh_cloud_machines()));
  ASSERT_TRUE(run(servers::set_cloud_on(true)));
  // A request that must not come cannot be waited for, so a refresh started in the background gets
  // 300 ms to show itself.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(requests("GET", "/machines"), before + 1);

  // A refresh made while switched off asks nothing and holds nothing back.
  servers::reset_registry_for_tests();
  // The stored key outlives the reset, so it is not set again. The count is taken anew after
  // switching off, which leaves out requests made by the start.
  start_cloud_registry(spaced_times());
  ASSERT_TRUE(run(servers::set_cloud_on(false)));
  before = requests("GET", "/machines");
  ASSERT_TRUE(run(servers::refresh_cloud_machines()));
  EXPECT_EQ(requests("GET", "/machines"), before);
  ASSERT_TRUE(run(servers::set_cloud_on(true)));
  // If the refresh made while off counted as a recent one, the 60 s spacing would hold this
  // request back past the 30 s limit.
  EXPECT_TRUE(eventually([&] { return requests("GET", "/machines") == before + 1; }, 30s));
}

TEST_F(CloudMachines, EveryFailedDialOfACloudMachineAsksTheServiceAgain) {
  // Bound and not listening: every dial there is refused.
  const int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Keeping the socket bound stops another program from taking the port and answering there during
  // the test.
  const std::uint16_t port = bind_any_loopback_port(held);
  ASSERT_NE(port, 0);
  start_cloud_registry(spaced_times());  // refresh_cloud_if_stale's spacing does not apply here
  listing(json::array({machine("bx_dead", "running", "http://127.0.0.1:" + std::to_string(port))}));
  ASSERT_TRUE(run(servers::set_cloud_key("k")));
  const auto before = requests("GET", "/machines");
  EXPECT_TRUE(eventually([&] { return requests("GET", "/machines") >= before + 3; }, 30s))
      << requests("GET", "/machines") - before;
  // The registry is reset while the port is still held, so the socket is closed last.
  servers::reset_registry_for_tests();
  ::close(held);
}

TEST_F(CloudMachines, StartedMachineIsHandedOverOnceItsServerAnswers) {
  start(b_);
  start_cloud_registry();
  EXPECT_EQ(run(servers::start_cloud_machine()).error(),
            "Nolm Cloud has no key. Add it in Settings, Servers.");
  // The missing key is noticed before the service is asked, so no machine is started that nobody
  // could reach.
  EXPECT_EQ(service_.request_count(), 0u);
  listing(json::array());
  ASSERT_TRUE(run(servers::set_cloud_key("k")));
  service_.answer("POST", "/machines",
                  {.body = json{{"machine", machine("bx_f1", "starting", std::nullopt)}}.dump()});
  // Listed first without an address, then with B's.
  service_.answer_in_turn(
      "GET", "/machines",
      {{.body = json{{"token", b_.token},
                     {"machines", json::array({machine("bx_f1", "starting", std::nullopt)})}}
                    .dump()},
       {.body = json{{"token", b_.token},
                     {"machines", json::array({machine("bx_f1", "running", http_b())})}}
                    .dump()}});
  // The start posts once and then polls the listing every 100 ms: the first answer has no address,
  // the second has B's, and the entry's id is returned once B is connected.
  auto started = run(servers::start_cloud_machine());
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(cloud_id_of("cloud-f1"), *started);
  // Checked at once instead of polled, because a successful start promises a connected server.
  EXPECT_TRUE(status_is(*started, ServerStatus::Connected));
  // The resume task marks it running once it sees the connection too.
  EXPECT_TRUE(
      eventually([&] { return view(*started)->boat->phase == servers::BoatPhase::Running; }));
  EXPECT_EQ(requests("POST", "/machines"), 1u);
  EXPECT_EQ(requests("DELETE", "/machines/bx_f1"), 0u);

  // Dropped: deleted at the service, its transcripts and entry gone, and a
  // listing that still names it does not bring it back.
  service_.answer("DELETE", "/machines/bx_f1", {.status = 204, .body = "", .content_type = ""});
  auto transcripts = run(servers::cloud_transcripts_dir(*started));
  fs::create_directories(*transcripts);
  ASSERT_TRUE(run(servers::drop_cloud_machine(*started)));
  EXPECT_EQ(requests("DELETE", "/machines/bx_f1"), 1u);
  EXPECT_FALSE(fs::exists(*transcripts));
  EXPECT_TRUE(cloud_views().empty());
  ASSERT_TRUE(run(servers::refresh_cloud_machines()));
  EXPECT_TRUE(cloud_views().empty());
  // The entry went with the first drop, so its id no longer names a cloud machine and the second
  // drop is refused.
  EXPECT_EQ(run(servers::drop_cloud_machine(*started)).error(),
            "That is not a Nolm Cloud machine.");
}

TEST_F(CloudMachines, AStartThatFailsGivesTheMachineBack) {
  start_cloud_registry();
  listing(json::array());
  ASSERT_TRUE(run(servers::set_cloud_key("k")));
  service_.answer("POST", "/machines",
                  {.body = json{{"machine", machine("bx_g1", "starting", std::nullopt)}}.dump()});
  service_.answer("DELETE", "/machines/bx_g1", {.status = 204, .body = "", .content_type = ""});
  // Never an address within the (3 s) wait.
  listing(json::array({machine("bx_g1", "starting", std::nullopt)}));
  auto never = run(servers::start_cloud_machine());
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error(), "Nolm Cloud started a machine but never gave it an address.");
  // A failed start must not leave a machine running at the service, so it is deleted there and its
  // entry is removed too.
  EXPECT_EQ(requests("DELETE", "/machines/bx_g1"), 1u);
  EXPECT_TRUE(cloud_views().empty());

  // An address where nothing answers: the (4 s) connection wait runs out.
  service_.answer("POST", "/machines",
                  {.body = json{{"machine", machine("bx_g2", "starting", std::nullopt)}}.dump()});
  service_.answer("DELETE", "/machines/bx_g2", {.status = 204, .body = "", .content_type = ""});
  // Nothing listens on a port that was just found free, so the machine has an address but dials to
  // it fail.
  const auto closed = ssh::free_local_port();
  ASSERT_TRUE(closed);
  listing(
      json::array({machine("bx_g2", "running", "http://127.0.0.1:" + std::to_string(*closed))}));
  auto silent = run(servers::start_cloud_machine());
  ASSERT_FALSE(silent);
  // Only the start of the text is fixed; what follows is the error of the last dial, which may
  // vary.
  EXPECT_TRUE(silent.error().starts_with(
      "cloud-g2 is running, but Nolm hasn't answered on it yet. Last try: "))
      << silent.error();
  EXPECT_EQ(requests("DELETE", "/machines/bx_g2"), 1u);
  EXPECT_TRUE(cloud_views().empty());
}

TEST_F(CloudMachines, AResumedMachineWhoseServerRefusesEndsRunningWithItsText) {
  start(b_);
  start_cloud_registry();
  listing(json::array({machine("bx_r1", "stopped", http_b())}));
  ASSERT_TRUE(run(servers::set_cloud_key("k")));
  auto id = cloud_id_of("cloud-r1");
  ASSERT_TRUE(id);
  // Syncs the failing connection asks for change nothing meanwhile.
  service_.answer("GET", "/machines", {.status = 503, .body = ""});
  EXPECT_EQ(view(*id)->boat->phase, servers::BoatPhase::Stopped);
  // The phase comes with the listing and is there at once, while the entry's error text may follow
  // later and is polled for.
  EXPECT_TRUE(eventually([&] { return view(*id)->error == "Stopped"; }));
  // A token B does not know.
  ASSERT_TRUE(run(store::store_credential(machines::server_key(*id), std::string("not-b"))));
  service_.answer("POST", "/machines/bx_r1/resume",
                  {.body = json{{"machine", machine("bx_r1", "running", http_b())}}.dump()});
  auto resumed = run(servers::resume_boat(*id, false));
  ASSERT_FALSE(resumed);
  EXPECT_TRUE(resumed.error().starts_with("the server refused: ")) << resumed.error();
  // The machine itself did resume, so its phase is running although the connection was refused;
  // the reason is kept in the note.
  EXPECT_EQ(view(*id)->boat->phase, servers::BoatPhase::Running);
  EXPECT_EQ(view(*id)->boat->note, resumed.error());
  // Not a machine that stops by itself.
  EXPECT_EQ(run(servers::resume_boat("nope", false)).error(), "no such server");
}

TEST_F(CloudMachines, ACloudTaskThroughThisMachinesServerStartsItsMachineAndRunsThere) {
  // acme/widget on "GitHub": a bare repository B's fake gh clones from.
  const fs::path origins = scratch_ / "origins";
  const fs::path widget = scratch_ / "widget";
  init_repo(widget);
  commit_file(widget, "README", "w\n");
  fs::create_directories(origins / "acme");
  git_in(scratch_.path(),
         {"clone", "-q", "--bare", widget.string(), (origins / "acme" / "widget.git").string()});
  // create_session is given a path on this machine only; the origin remote names the repository
  // that the other machine can clone.
  git_in(widget, {"remote", "add", "origin", "git@github.com:acme/widget.git"});
  start(b_, {{"PATH", std::string(NOLM_SOURCE_DIR) + "/tests/peers/fake_gh"},
             {"FAKE_GH_ORIGINS", origins.string()}});
  start(a_);
  {
    // start_local keeps its default here, unlike in start_cloud_registry, because the task enters
    // through this machine's own server.
    servers::StartOptions options;
    options.machine_times = short_times();
    start_registry(options);
  }
  // That server passes cloud work to the app over this link, so it must be connected before the
  // session is asked for.
  ASSERT_TRUE(eventually([] { return status_is("local", ServerStatus::Connected); }, 40s));
  listing(json::array());
  ASSERT_TRUE(run(servers::set_cloud_key("k")));
  service_.answer("POST", "/machines",
                  {.body = json{{"machine", machine("bx_c1", "starting", std::nullopt)}}.dump()});
  // Set after the key's sync, which saw an empty list, so a machine has to be started for the
  // task.
  listing(json::array({machine("bx_c1", "running", http_b())}));

  json create = {{"cmd", "create_session"}, {"prompt", "go"}, {"projectPath", widget.string()}};
  json created = on_machine(a_, "cloud", create);
  ASSERT_EQ(created.value("status", ""), "created") << created.dump();
  EXPECT_EQ(requests("POST", "/machines"), 1u);
  auto id = cloud_id_of("cloud-c1");
  ASSERT_TRUE(id);
  EXPECT_TRUE(status_is(*id, ServerStatus::Connected));
  // The project was cloned onto the machine, and the session runs there.
  bool cloned = false;
  for (const auto& p : read_json(b_.home / "projects.json"))
    cloned = cloned || p.value("path", "").find("widget") != std::string::npos;
  EXPECT_TRUE(cloned) << read_file(b_.home / "projects.json");
  const std::string session = created["session"].value("sessionId", "?");
  EXPECT_EQ(created["session"]["machine"], "cloud-c1");
  // B's own index is read, since the answer's machine name alone would not prove where the session
  // was stored.
  EXPECT_NE(read_file(b_.home / "sessions" / "index.json").find(session), std::string::npos);
  EXPECT_EQ(requests("DELETE", "/machines/bx_c1"), 0u);
}

TEST(CloudEntries, NamesAndTranscriptPaths) {
  // The prefix is cut only when it is "bx_" with its underscore, so "bx" and "bxq_1" stay whole.
  EXPECT_EQ(servers::cloud_entry_name("bx_7f3a"), "cloud-7f3a");
  EXPECT_EQ(servers::cloud_entry_name("bx"), "cloud-bx");
  EXPECT_EQ(servers::cloud_entry_name("bxq_1"), "cloud-bxq_1");
  TempDir home;
  ScopedEnv here("NOLM_HOME", home.path().c_str());
  // The data folder is remembered once found, so it is forgotten here for the new NOLM_HOME to
  // count, and again at the end, before the temporary folder goes.
  store::forget_data_dir_for_tests();
  auto path = run(servers::cloud_transcript_path("ab12cd34", "s-1_x"));
  ASSERT_TRUE(path);
  EXPECT_EQ(path->filename(), "s-1_x.json");
  EXPECT_EQ(path->parent_path().filename(), "ab12cd34");
  EXPECT_EQ(path->parent_path().parent_path().filename(), "cloud-transcripts");
  // Both arguments become parts of a path, so "a/b" and "..", which could lead out of the folder,
  // give no path, and neither does "local", which is no cloud entry's id.
  EXPECT_EQ(run(servers::cloud_transcript_path("local", "s")), std::nullopt);
  EXPECT_EQ(run(servers::cloud_transcript_path("ab", "a/b")), std::nullopt);
  EXPECT_EQ(run(servers::cloud_transcript_path("..", "s")), std::nullopt);
  store::forget_data_dir_for_tests();
}

TEST(BoatPoller, ChecksEveryFiveMinutesAndEveryMinuteNearTheStop) {
  // Default times, not the short ones, because the cases rest on the 300 s and 60 s steps.
  servers::MachineTimes times;
  // Two clocks: the stop is a wall clock time, while the age of the last check is measured on the
  // steady clock, which does not jump when the system time is set.
  const auto now = std::chrono::steady_clock::now();
  const auto utc =
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  struct Case {
    const char* name;
    std::optional<std::chrono::seconds> stops_in;
    std::optional<std::chrono::seconds> checked_ago;
    bool due;
  };
  // A stop 900 s away is within 1200 s, so the 60 s step applies: 59 s is too early, 60 s is due.
  // A stop already past counts as near. An unknown one uses the 300 s step, so 299 s is not due.
  const std::vector<Case> cases = {
      {"never checked", std::nullopt, std::nullopt, true},
      {"2 h away, checked 61 s ago", std::chrono::hours(2), 61s, false},
      {"2 h away, checked 300 s ago", std::chrono::hours(2), 300s, true},
      {"15 min away, checked 59 s ago", 900s, 59s, false},
      {"15 min away, checked 60 s ago", 900s, 60s, true},
      {"just inside 1200 s", 1200s, 60s, true},
      {"already past", -30s, 60s, true},
      {"unknown stop, 299 s", std::nullopt, 299s, false},
  };
  for (const auto& c : cases) {
    servers::SandboxState s;
    if (c.stops_in) s.stops_at = utc + *c.stops_in;
    if (c.checked_ago) s.checked_at = now - *c.checked_ago;
    EXPECT_EQ(servers::boat_check_due(s, utc, now, times), c.due) << c.name;
  }
}

// The poller asks only for entries with a watched sandbox state and a
// sandbox link, and learns which sandbox to ask about.
TEST(BoatPoller, RefreshIsDueOnlyForAWatchedSandboxWithItsLink) {
  servers::MachineTimes times;
  const auto now = std::chrono::steady_clock::now();
  const auto utc =
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  struct Case {
    const char* name;
    bool state, link, watched;
    std::optional<std::chrono::seconds> checked_ago;
    bool due;
  };
  // The three entries that lack something were never checked, which alone would make them due, so
  // only the missing part explains the refusal.
  const std::vector<Case> cases = {
      {"watched, never checked", true, true, true, std::nullopt, true},
      {"watched, checked 300 s ago", true, true, true, 300s, true},
      {"watched, checked 10 s ago", true, true, true, 10s, false},
      {"not watched", true, true, false, std::nullopt, false},
      {"no sandbox link", true, false, true, std::nullopt, false},
      {"no sandbox state", false, true, true, std::nullopt, false},
  };
  for (const auto& c : cases) {
    servers::ServerEntry e;
    e.config.id = "box";
    if (c.link) e.config.boat = machines::BoatLink{"sb-1", std::nullopt};
    if (c.state) {
      servers::SandboxState st;
      st.stop_watch = c.watched;
      if (c.checked_ago) st.checked_at = now - *c.checked_ago;
      e.sandbox = st;
    }
    const auto due = servers::sandbox_refresh_due(e, utc, now, times);
    if (c.due) {
      ASSERT_TRUE(due) << c.name;
      // The pair holds the entry's id first and then the sandbox id from its link, which the
      // caller needs to ask about it.
      EXPECT_EQ(*due, (std::pair<std::string, std::string>{"box", "sb-1"})) << c.name;
    } else {
      EXPECT_FALSE(due) << c.name;
    }
  }
}

TEST(SandboxPhase, ResumingAndStoppedAreReadFromTheEntry) {
  servers::reset_registry_for_tests();
  // Adds an entry straight to the table. The lock lasts only for this call, so it is not held
  // while the queries below run.
  const auto put = [](const char* id, std::optional<servers::BoatPhase> phase) {
    auto lock = servers::servers_lock();
    servers::ServerEntry e;
    e.config.id = id;
    e.config.off = true;
    if (phase) {
      servers::SandboxState st;
      st.phase = *phase;
      e.sandbox = st;
    }
    servers::servers_table().push_back(std::move(e));
  };
  put("resuming", servers::BoatPhase::Resuming);
  put("stopped", servers::BoatPhase::Stopped);
  put("running", servers::BoatPhase::Running);
  put("plain", std::nullopt);
  // "plain" has an entry without sandbox state and "gone" has no entry; both must answer false to
  // both questions.
  for (const char* id : {"resuming", "stopped", "running", "plain", "gone"}) {
    EXPECT_EQ(servers::sandbox_resuming(id), std::string(id) == "resuming") << id;
    EXPECT_EQ(servers::sandbox_stopped(id), std::string(id) == "stopped") << id;
  }
  servers::reset_registry_for_tests();
}

}  // namespace
}  // namespace nolm::testing
