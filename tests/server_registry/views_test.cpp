// What the interface is told of a server: the view's keys and the rules
// that derive them from an entry.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "events/event_sink.h"
#include "server_registry/link_queue.h"
#include "server_registry/registry.h"

namespace nolm::servers {
namespace {

// Sets the three texts and leaves the rest at its defaults, so a test shows just the fields its
// rule depends on.
ServerEntry entry(std::string id, std::string name, std::string url) {
  ServerEntry e;
  e.config.id = std::move(id);
  e.config.name = std::move(name);
  e.config.url = std::move(url);
  return e;
}

TEST(ServerViews, AllTwentyKeysInOrderWithUnsetOnesNull) {
  ServerEntry e = entry("a1b2c3d4", "box", "ws://box:7317");
  // Compared as text because the order of the keys is part of the check. "named" is false since
  // "box" is also the host in the address, which is the default name.
  const std::string text = ::nolm::json::to_string(server_view(e));
  EXPECT_EQ(text, R"({"id":"a1b2c3d4","name":"box","named":false,"url":"ws://box:7317","ssh":null,)"
                  R"("on":true,"status":"disconnected","stage":null,"error":null,"fix":null,)"
                  R"("release":null,"beta":false,"latest":null,"app":false,"transcription":false,)"
                  R"("restarting":false,"boat":null,"cloud":false,"via":null,"kind":"server"})");
}

TEST(ServerViews, SshTextNamedAndOnFollowTheStoredRecord) {
  ServerEntry e = entry("id", "bee", "");
  // The port shows up as "-p 2222". The default name is the host without the user, so "bee" counts
  // as a name that was given.
  e.config.ssh = ssh::Target{"me@bee.lan", 2222};
  // The record stores "off" and the view tells "on", so the value is turned round.
  e.config.off = true;
  ServerView v = server_view(e);
  EXPECT_EQ(v.ssh, "ssh -p 2222 me@bee.lan");
  EXPECT_TRUE(v.named);  // the default is "bee.lan"
  EXPECT_FALSE(v.on);
  e.config.ssh = ssh::Target{"me@bee.lan", std::nullopt};
  e.config.name = "bee.lan";
  // A view is a value made from the entry at that moment, so it is built again after the entry
  // changes.
  v = server_view(e);
  EXPECT_EQ(v.ssh, "ssh me@bee.lan");
  EXPECT_FALSE(v.named);
}

TEST(ServerViews, KindAndAppFlags) {
  struct Case {
    const char* what;
    std::optional<std::string> stored_os;
    // What the server told of itself when it connected; nullopt stands for one that never has.
    std::optional<Welcome> facts;
    bool cloud, boat;
    ServerKind kind;
    bool app;
  };
  // `app` has three states: true, false and not told. An empty {} in the table means not told, and
  // just then does dictation decide whether it is the desktop app.
  auto facts = [](std::optional<std::string> os, std::optional<bool> app, bool dictation,
                  std::optional<std::string> release, bool dev = false) {
    Welcome w;
    w.os = std::move(os);
    w.app = app;
    w.dictation = dictation;
    w.release = std::move(release);
    w.dev = dev;
    return w;
  };
  // Cloud comes before boat, and boat before the system's name. A reported name beats the stored
  // one, and names match by exact case, so "Linux" falls back to Server. An entry counts as the
  // app if it has no release and is not in development.
  const std::vector<Case> cases = {
      {"never connected", std::nullopt, std::nullopt, false, false, ServerKind::Server, false},
      {"stored linux", "linux", std::nullopt, false, false, ServerKind::Linux, false},
      {"stored capitalised", "Linux", std::nullopt, false, false, ServerKind::Server, false},
      {"reported beats stored", "linux", facts("windows", {}, false, "1.0"), false, false,
       ServerKind::Windows, false},
      {"macos", std::nullopt, facts("macos", {}, false, "1.0"), false, false, ServerKind::Mac,
       false},
      {"cloud first", "linux", std::nullopt, true, true, ServerKind::Cloud, false},
      {"boat next", "linux", std::nullopt, false, true, ServerKind::Boat, false},
      {"desktop app of unknown os", std::nullopt, facts("beos", true, false, std::nullopt), false,
       false, ServerKind::Mac, true},
      {"app false beats dictation", std::nullopt, facts(std::nullopt, false, true, std::nullopt),
       false, false, ServerKind::Server, false},
      {"dictation when app is not told", std::nullopt,
       facts(std::nullopt, std::nullopt, true, std::nullopt), false, false, ServerKind::Mac, true},
      {"app with a release is a server", std::nullopt, facts(std::nullopt, true, false, "2.0"),
       false, false, ServerKind::Server, false},
      {"app in development", std::nullopt, facts(std::nullopt, true, false, std::nullopt, true),
       false, false, ServerKind::Server, false},
  };
  for (const auto& c : cases) {
    ServerEntry e = entry("id", "n", "ws://h:1");
    e.config.os = c.stored_os;
    e.facts = c.facts;
    // Having a value is what counts, not which one: any cloud id makes the entry a cloud server.
    if (c.cloud) e.config.cloud = "cm-1";
    if (c.boat) e.config.boat = machines::BoatLink{"bx", std::nullopt};
    ServerView v = server_view(e);
    EXPECT_EQ(v.kind, c.kind) << c.what;
    EXPECT_EQ(v.app, c.app) << c.what;
    EXPECT_EQ(v.cloud, c.cloud) << c.what;
    // `latest` stays null in all these cases, also for those that report a release.
    EXPECT_EQ(v.latest, std::nullopt) << c.what;
  }
}

TEST(ServerViews, FactsGiveReleaseTranscriptionAndRestarting) {
  ServerEntry e = entry("id", "n", "ws://h:1");
  Welcome w;
  w.release = "1.4.0";
  w.transcription = true;
  // `stale` in the facts is what the view tells as `restarting`.
  w.stale = true;
  e.facts = w;
  e.via = std::make_pair(std::string("abcd0123"), std::string("m1"));
  ServerView v = server_view(e);
  EXPECT_EQ(v.release, "1.4.0");
  EXPECT_TRUE(v.transcription);
  EXPECT_TRUE(v.restarting);
  // `via` holds a pair, and the view gives its first half alone.
  EXPECT_EQ(v.via, "abcd0123");
  EXPECT_EQ(v.latest, std::nullopt);
}

TEST(ServerViews, BoatWarningWithinTenMinutesOfTheStop) {
  using namespace std::chrono;
  // One reading of the clock serves both the stop time and the view. With two, the 600 s and 0 s
  // rows would move off their edges by the time passed in between.
  const auto now = time_point_cast<nanoseconds>(system_clock::now());
  struct Case {
    const char* what;
    nanoseconds ahead;
    BoatPhase phase;
    ServerStatus status;
    bool watched;
    bool warning;
  };
  // The warning needs a stop between 0 and 600 s ahead, both included, a running boat, a live
  // connection and a confirmed stop time. The last four rows stay at 60 s, well inside the window,
  // and break one other condition at a time.
  const std::vector<Case> cases = {
      {"600 s", seconds(600), BoatPhase::Running, ServerStatus::Connected, true, true},
      {"601 s", seconds(601), BoatPhase::Running, ServerStatus::Connected, true, false},
      {"now", seconds(0), BoatPhase::Running, ServerStatus::Connected, true, true},
      {"past", -seconds(1), BoatPhase::Running, ServerStatus::Connected, true, false},
      {"stopped", seconds(60), BoatPhase::Stopped, ServerStatus::Connected, true, false},
      {"resuming", seconds(60), BoatPhase::Resuming, ServerStatus::Connected, true, false},
      {"not connected", seconds(60), BoatPhase::Running, ServerStatus::Disconnected, true, false},
      {"not confirmed", seconds(60), BoatPhase::Running, ServerStatus::Connected, false, false},
  };
  for (const auto& c : cases) {
    ServerEntry e = entry("id", "n", "");
    e.status = c.status;
    SandboxState s;
    s.phase = c.phase;
    s.stop_watch = c.watched;
    s.stops_at = now + c.ahead;
    s.note = "a note";
    e.sandbox = s;
    ServerView v = server_view(e, now);
    ASSERT_TRUE(v.boat) << c.what;
    EXPECT_EQ(v.boat->warning, c.warning) << c.what;
    // The note is passed on whether or not there is a warning.
    EXPECT_EQ(v.boat->note, "a note");
    ASSERT_TRUE(v.boat->stops_at);
    // The stop time is text in UTC with its offset written as "+00:00", not as "Z".
    EXPECT_TRUE(v.boat->stops_at->ends_with("+00:00")) << *v.boat->stops_at;
  }
  ServerEntry hidden = entry("id", "n", "");
  hidden.sandbox = SandboxState{};
  hidden.sandbox->hidden = true;
  // A hidden sandbox takes away the whole boat part of the view, not just its warning.
  EXPECT_EQ(server_view(hidden).boat, std::nullopt);
}

// Only an entry that holds a connection is marked; both events go out
// whatever the name.
TEST(ServerViews, MarkingAServerEndedSendsBothEventsEvenForAnUnknownName) {
  events::EventSink sink;
  events::EventCapture capture(sink);
  install_event_sink(&sink);
  {
    // The table is shared, so it is edited under its lock. The block gives the lock up before
    // mark_server_ended is called.
    auto lock = servers_lock();
    servers_table().push_back(entry("linked", "one", "ws://one:1"));
    // A sender in the entry is what counts as holding a connection. The other half of the queue is
    // dropped at the end of this line, which does not matter as nothing is sent through it.
    servers_table().back().sender.emplace(make_link_queue().first);
    servers_table().push_back(entry("idle", "two", "ws://two:2"));
  }
  // In turn a name not in the table, an entry without a connection and one with a connection; the
  // events are the same for the three.
  for (const char* name : {"nobody", "idle", "linked"}) mark_server_ended(name);
  {
    // find_entry points into the shared table, so the lock is held for as long as the result is
    // read.
    auto lock = servers_lock();
    EXPECT_TRUE(find_entry("linked")->ended);
    EXPECT_FALSE(find_entry("idle")->ended) << "no connection: left alone";
  }
  std::vector<std::string> names;
  for (const auto& e : capture.events()) names.push_back(e.name);
  // Two events per call in a fixed order, so three calls give six.
  EXPECT_EQ(names, (std::vector<std::string>{"servers_changed", "local_server_changed",
                                             "servers_changed", "local_server_changed",
                                             "servers_changed", "local_server_changed"}));
  // The table and the installed sink outlive this test while `sink` is a local, so the reset comes
  // last, with the sink still alive.
  reset_registry_for_tests();
}

}  // namespace
}  // namespace nolm::servers
