// Cloud and sandbox machines from the window: the switch and the key (a
// secret that shows up nowhere), the service's commands, and the cloud
// transcripts kept on this machine.
#include <gtest/gtest.h>

#include "desktop/table_call.h"
#include "events/event_sink.h"
#include "http/http_client.h"
#include "https_fixture.h"
#include "machines/machines.h"
#include "server_registry/cloud.h"
#include "server_registry/registry.h"

namespace nolm::desktop_commands::table_testing {
namespace {

// Runs desktop commands by name through table_call against a local HTTPS server, then checks what
// they leave behind: the answer, the cloud_changed events, the files under data() and the requests
// the server received. The server registry, the cloud state and the extra CA file outlive a single
// test, so the fixture resets the registry and CA path on both sides of a test and the cloud state
// before it. Tests put entries straight into the registry table and files straight on disk, so a
// command can meet a state that no earlier command produced. An EventCapture has to exist before
// the call whose events it should hold.
class CloudCommands : public TableHome {
 protected:
  // The body runs after the member initializers, so the service already has its certificate and
  // NOLM_CLOUD_URL already points at it. Without that certificate as an extra CA, HTTPS calls to
  // the local server would have no reason to trust it.
  CloudCommands() {
    servers::reset_registry_for_tests();
    servers::reset_cloud_for_tests();
    http::set_extra_ca_file(service.certificate().string());
  }
  ~CloudCommands() override {
    servers::reset_registry_for_tests();
    http::set_extra_ca_file("");
  }

  // A registry entry, switched off so that nothing connects.
  static void add_server(const std::string& id, std::optional<std::string> cloud) {
    // A cloud value such as "m-1" makes the entry a cloud machine, while nullopt makes it an
    // ordinary server. The id doubles as the name.
    machines::ServerConfig config;
    config.id = id;
    config.name = id;
    config.off = true;
    config.cloud = std::move(cloud);
    servers::with_servers(
        [&] { servers::servers_table().push_back(servers::new_server_entry(config)); });
  }
  static void remove_server(const std::string& id) {
    // Takes the entry out of the table directly, without going through a command, so any
    // transcript files of that machine stay on disk.
    servers::with_servers([&] {
      auto& table = servers::servers_table();
      std::erase_if(table, [&](const servers::ServerEntry& e) { return e.config.id == id; });
    });
  }

  // What the local Nolm Cloud answers to the listing.
  void cloud_answers(peers::HttpsFixture::Answer answer) {
    service.answer("GET", "/machines", std::move(answer));
  }

  // Keeps only cloud_changed payloads, in capture order, and parses them so that comparisons don't
  // depend on key order or spacing in the text.
  std::vector<json> cloud_events(const events::EventCapture& capture) {
    std::vector<json> out;
    for (const auto& e : capture.events())
      if (e.name == "cloud_changed") out.push_back(json::parse(e.payload));
    return out;
  }
  fs::path credentials() const { return data() / "credentials.json"; }

  // Must stay declared above cloud_url, whose initializer calls service.url(). Members are built
  // in declaration order and destroyed in reverse, so the variable is also restored before the
  // server goes away.
  peers::HttpsFixture service{root.path()};
  testing::ScopedEnv cloud_url{"NOLM_CLOUD_URL", service.url().c_str()};
  // Joins the names unchecked, so a test can also place files under names the commands refuse. For
  // "cloud-1" and "s-1" it gives cloud-transcripts/cloud-1/s-1.json under data().
  fs::path transcript(const std::string& server, const std::string& session) const {
    return data() / "cloud-transcripts" / server / (session + ".json");
  }
};

TEST_F(CloudCommands, TheSwitchIsStoredAndAnnouncedOncePerChange) {
  EXPECT_EQ(table_call("cloud_info"), ok({{"on", false}, {"keyed", false}, {"error", nullptr}}));
  events::EventCapture capture;
  EXPECT_EQ(table_call("set_cloud_on", {{"on", true}}), ok());
  EXPECT_EQ(json::parse(file_text(data() / "settings.json"))["nolmCloud"], true);
  EXPECT_EQ(table_call("set_cloud_on", {{"on", false}}), ok());
  // Comparing the whole vector fixes both the order and the count: an extra or repeated
  // announcement would fail here.
  EXPECT_EQ(cloud_events(capture),
            (std::vector<json>{{{"on", true}, {"keyed", false}, {"error", nullptr}},
                               {{"on", false}, {"keyed", false}, {"error", nullptr}}}));
  EXPECT_EQ(table_call("cloud_info"), ok({{"on", false}, {"keyed", false}, {"error", nullptr}}));
  // The switch takes a JSON boolean only; a string is refused, not converted.
  EXPECT_FALSE(table_call("set_cloud_on", {{"on", "yes"}}).ok);
}

TEST_F(CloudCommands, OverlappingSwitchesEachAnnounceOnceAndLeaveAWholeFile) {
  events::EventCapture capture;
  std::vector<std::future<Answered>> calls;
  for (int i = 0; i < 8; ++i) {
    // The futures are kept in the vector because the destructor of a discarded std::async future
    // waits for its task, which would make the calls run one after another. Even i switches on and
    // odd i off, four of each.
    calls.push_back(std::async(std::launch::async, [i] {
      return table_call("set_cloud_on", {{"on", i % 2 == 0}});
    }));
  }
  for (auto& call : calls) EXPECT_EQ(call.get(), ok());
  const auto announced = cloud_events(capture);
  // One event per call is expected even when two calls in a row set the same value.
  EXPECT_EQ(announced.size(), 8u);
  const json settings = json::parse(file_text(data() / "settings.json"));
  // Which call finishes last isn't fixed, so the test asks only that the file parses, holds a
  // boolean and agrees with cloud_info.
  EXPECT_TRUE(settings["nolmCloud"].is_boolean());
  EXPECT_EQ(table_call("cloud_info").value["on"], settings["nolmCloud"]);
}

TEST_F(CloudCommands, TheSwitchFollowsTheCloudEntriesAndAnUnreadableSettingsFileStops) {
  add_server("box", std::nullopt);
  add_server("cloud-1", "m-1");
  EXPECT_EQ(table_call("set_cloud_on", {{"on", true}}), ok());
  servers::with_servers([] {
    // Both entries start switched off, so cloud-1 changing while box stays off shows that the
    // switch reaches only entries with a cloud value.
    EXPECT_FALSE(servers::find_entry("cloud-1")->config.off);
    EXPECT_TRUE(servers::find_entry("box")->config.off);
  });
  EXPECT_NE(file_text(data() / "servers.json").find("cloud-1"), std::string::npos);
  EXPECT_EQ(table_call("set_cloud_on", {{"on", false}}), ok());
  servers::with_servers([] { EXPECT_TRUE(servers::find_entry("cloud-1")->config.off); });

  fs::remove(data() / "settings.json");
  // A directory in place of the file makes reading and writing it fail whatever the user's
  // permissions are. The command must then report failure, leave the path alone and announce
  // nothing.
  fs::create_directory(data() / "settings.json");
  events::EventCapture capture;
  EXPECT_FALSE(table_call("set_cloud_on", {{"on", true}}).ok);
  EXPECT_TRUE(fs::is_directory(data() / "settings.json"));
  EXPECT_TRUE(cloud_events(capture).empty());
}

TEST_F(CloudCommands, ABlankKeyRemovesTheStoredOneWithoutAsking) {
  fs::create_directories(data());
  // The second key belongs to another service and must survive, so removal has to edit the file
  // and not delete it.
  testing::write_file(credentials(), R"({"nolm-cloud": "old-key", "linear": "lin"})");
  EXPECT_EQ(table_call("cloud_info").value["keyed"], true);
  events::EventCapture capture;
  // The no-break space is outside ASCII, so trimming has to know more than spaces and tabs for
  // this key to count as blank.
  EXPECT_EQ(table_call("set_cloud_key", {{"key", " \t\u00a0 "}}), ok());
  const json stored = json::parse(file_text(credentials()));
  EXPECT_FALSE(stored.contains("nolm-cloud"));
  EXPECT_EQ(stored["linear"], "lin");
  EXPECT_EQ(cloud_events(capture),
            (std::vector<json>{{{"on", false}, {"keyed", false}, {"error", nullptr}}}));
  // The switch is left as it was, and the service was not asked.
  EXPECT_FALSE(fs::exists(data() / "settings.json"));
  EXPECT_EQ(service.request_count(), 0u);
}

TEST_F(CloudCommands, ARefusedKeyIsNotStoredAndShowsNowhere) {
  const std::string secret = "sk-cloud-7f3a9c";
  cloud_answers({.status = 401, .body = R"({"error":"bad key"})"});
  events::EventCapture capture;
  ::testing::internal::CaptureStderr();
  Answered got = table_call("set_cloud_key", {{"key", "  " + secret + " "}});
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(got, err("Nolm Cloud didn't accept this key."));
  // Checked as given, trimmed, in the one header that carries it.
  auto seen = service.requests();
  // Stops the test here if the count is wrong, since seen[0] below would otherwise read past the
  // end.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/machines");
  // The closing "\r\n" is part of the match, so a trailing space left on the key would fail it.
  EXPECT_NE(seen[0].headers.find("Authorization: Bearer " + secret + "\r\n"), std::string::npos);
  EXPECT_EQ(log.find(secret), std::string::npos);
  for (const auto& e : capture.events()) EXPECT_EQ(e.payload.find(secret), std::string::npos);
  EXPECT_TRUE(cloud_events(capture).empty());
  EXPECT_FALSE(fs::exists(credentials()));
  EXPECT_FALSE(fs::exists(data() / "settings.json"));
  EXPECT_EQ(table_call("cloud_info"), ok({{"on", false}, {"keyed", false}, {"error", nullptr}}));
}

TEST_F(CloudCommands, AnAcceptedKeyIsStoredTrimmedAndTurnsCloudMachinesOn) {
  cloud_answers({.body = R"({"token":"srv","machines":[]})"});
  events::EventCapture capture;
  EXPECT_EQ(table_call("set_cloud_key", {{"key", "\tgood-key  "}}), ok());
  EXPECT_EQ(json::parse(file_text(credentials()))["nolm-cloud"], "good-key");
  EXPECT_EQ(json::parse(file_text(data() / "settings.json"))["nolmCloud"], true);
  // Storing the key and turning the switch on are announced together, as one event with both
  // already true.
  EXPECT_EQ(cloud_events(capture),
            (std::vector<json>{{{"on", true}, {"keyed", true}, {"error", nullptr}}}));
  for (const auto& e : capture.events()) EXPECT_EQ(e.payload.find("good-key"), std::string::npos);
}

TEST_F(CloudCommands, TheServicesCommandsWantAKeyAndAMachineOfTheirKind) {
  add_server("cloud-1", "m-1");
  add_server("box", std::nullopt);
  const json no_key = "Nolm Cloud has no key. Add it in Settings, Servers.";
  EXPECT_EQ(table_call("start_cloud_machine"), err(no_key));
  EXPECT_EQ(table_call("drop_cloud_machine", {{"id", "cloud-1"}}), err(no_key));
  // No key is stored here either, yet the answer is about the kind of machine: that check comes
  // before the one for the key.
  EXPECT_EQ(table_call("drop_cloud_machine", {{"id", "box"}}),
            err("That is not a Nolm Cloud machine."));
  // 4294967295 is the largest 32-bit unsigned value. It is accepted as an argument, so the call
  // gets as far as looking up the server and fails there.
  EXPECT_EQ(table_call("extend_boat", {{"id", "b"}, {"minutes", 4294967295}}),
            err("no such server"));
  EXPECT_EQ(table_call("extend_boat", {{"id", "box"}, {"minutes", 30}}),
            err("This server is not a boat sandbox."));
  EXPECT_EQ(table_call("resume_boat", {{"id", "box"}}), err("This server is not a boat sandbox."));
  // A cloud machine is resumed through the service, which needs the key.
  EXPECT_EQ(table_call("resume_boat", {{"id", "cloud-1"}}), err(no_key));
  for (const json& minutes : {json(-1), json(30.0), json(4294967296), json("30")})
    EXPECT_FALSE(table_call("extend_boat", {{"id", "b"}, {"minutes", minutes}}).ok) << minutes;
  // A drop refused for want of a key must leave the entry in the registry.
  servers::with_servers([] { EXPECT_NE(servers::find_entry("cloud-1"), nullptr); });
  EXPECT_EQ(service.request_count(), 0u);
}

TEST_F(CloudCommands, TranscriptsAreKeptPerCloudMachineAndSession) {
  add_server("cloud-1", "m-1");
  add_server("box", std::nullopt);
  const json snapshot = {{"events", json::array({{{"seq", 1}, {"text", "hi ✓"}}})},
                         {"title", "Cloud task"}};
  auto read = [](const std::string& server, const std::string& session) {
    return table_call("cloud_transcript", {{"server", server}, {"sessionId", session}});
  };
  // A session with no copy yet is an empty success, not an error.
  EXPECT_EQ(read("cloud-1", "s-1"), ok());
  EXPECT_EQ(table_call("save_cloud_transcript",
                       {{"server", "cloud-1"}, {"sessionId", "s-1"}, {"snapshot", snapshot}}),
            ok());
  EXPECT_EQ(read("cloud-1", "s-1"), ok(snapshot));
  EXPECT_EQ(file_text(transcript("cloud-1", "s-1")).find('\n'), std::string::npos);

  struct Refusal {
    std::string server;
    std::string session;
    std::string text;
  };
  // Each row has one thing wrong: the first three pair a good session with a server that isn't a
  // cloud machine, the rest pair a real cloud machine with a session name that can't be a file
  // name.
  const Refusal refusals[] = {
      {"local", "s-1", "local is not a Nolm Cloud machine"},
      {"box", "s-1", "box is not a Nolm Cloud machine"},
      {"nowhere", "s-1", "nowhere is not a Nolm Cloud machine"},
      {"cloud-1", "a/b", "no transcript file for that session"},
      {"cloud-1", "a.b", "no transcript file for that session"},
      {"cloud-1", "..", "no transcript file for that session"},
      {"cloud-1", "", "no transcript file for that session"},
  };
  for (const auto& r : refusals) {
    EXPECT_EQ(table_call("save_cloud_transcript",
                         {{"server", r.server}, {"sessionId", r.session}, {"snapshot", 1}}),
              err(r.text))
        << r.server << " " << r.session;
  }
  EXPECT_FALSE(fs::exists(data() / "cloud-transcripts" / "local"));
  EXPECT_FALSE(fs::exists(data() / "cloud-transcripts" / "a"));

  // "local" never names a folder, even one that is there.
  fs::create_directories(data() / "cloud-transcripts" / "local");
  // The content is valid JSON, so the empty answer below can't be put down to a file that fails to
  // parse.
  testing::write_file(transcript("local", "s-1"), "{}");
  EXPECT_EQ(read("local", "s-1"), ok());
  // Joined as a plain path, this would lead back to the copy saved above for s-1. The empty answer
  // therefore shows that the session name itself is turned down, not that a file was absent.
  EXPECT_EQ(read("cloud-1", "../cloud-1/s-1"), ok());

  // Cut short: no copy at all.
  testing::write_file(transcript("cloud-1", "s-2"), R"({"events": [{"seq")");
  EXPECT_EQ(read("cloud-1", "s-2"), ok());

  // The machine gone: its copy still reads, a new save is refused.
  remove_server("cloud-1");
  // Reading doesn't depend on a registry entry, whereas saving does.
  EXPECT_EQ(read("cloud-1", "s-1"), ok(snapshot));
  EXPECT_EQ(table_call("save_cloud_transcript",
                       {{"server", "cloud-1"}, {"sessionId", "s-1"}, {"snapshot", 2}}),
            err("cloud-1 is not a Nolm Cloud machine"));
  EXPECT_FALSE(table_call("save_cloud_transcript", {{"server", "cloud-1"}, {"sessionId", "s"}}).ok);
}

}  // namespace
}  // namespace nolm::desktop_commands::table_testing
