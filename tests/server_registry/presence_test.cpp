// The set_present reports this app sends the servers it is connected to: a
// fake logind on a private system bus says the machine is about to sleep.

#include "server_registry/presence.h"

#include <gtest/gtest.h>

#include "registry_fixture.h"
#include "server_registry/recording_server.h"
#include "support/source_paths.h"

namespace nolm::testing {
namespace {

using servers::ServerStatus;
using namespace std::chrono_literals;

// Starts a private bus and a fake logind on it, then talks to the fake through files in logind_.
// Tests read the outcome from the frames a RecordingServer has stored.
class Presence : public Registry {
 protected:
  // The order matters: the fake connects to the bus, so the bus socket must exist first, and the
  // ready file must be there before a test asks for a sleep. With --nofork the daemon stays the
  // very process that bus_ holds.
  Presence() {
    fs::create_directories(logind_);
    bus_.emplace(start_program_at(
        "/usr/bin/dbus-daemon", {"--session", "--nofork", "--nopidfile", "--address=" + address()},
        environment_with({}), scratch_ / "dbus.err"));
    EXPECT_TRUE(eventually([&] { return fs::exists(scratch_ / "bus"); }));
    fake_.emplace(start_program_at(
        "/usr/bin/python3",
        {std::string(NOLM_SOURCE_DIR) + "/tests/peers/fake_logind.py", address(), logind_.string()},
        environment_with({}), scratch_ / "logind.err"));
    EXPECT_TRUE(eventually([&] { return fs::exists(logind_ / "ready"); }))
        << slurp(scratch_ / "logind.err");
  }
  std::string address() const { return "unix:path=" + (scratch_ / "bus").string(); }

  // The machine about to sleep, once the signal is on the bus.
  void suspend() {
    // The counter gives every sleep its own pair of files, so the second call writes sleep-2 and
    // cannot be satisfied by the slept-1 of the first.
    ++sleeps_;
    write_file(logind_ / ("sleep-" + std::to_string(sleeps_)), "");
    ASSERT_TRUE(
        eventually([&] { return fs::exists(logind_ / ("slept-" + std::to_string(sleeps_))); }));
  }
  static std::vector<json> reports(const RecordingServer& server) {
    std::vector<json> out;
    // The object check comes first because value() throws on any other kind of JSON, and a frame
    // that did not parse is recorded too.
    for (const auto& f : server.frames()) {
      if (f.is_object() && f.value("cmd", "") == "set_present") out.push_back(f["args"]);
    }
    return out;
  }
  std::string add(RecordingServer& server, const std::string& name) {
    auto added = run(servers::add_server_command(server.url(), "token", name, std::nullopt));
    EXPECT_TRUE(added) << added.error();
    // A fatal assertion cannot be used in a function that returns a value, so a failed add is
    // recorded and ends here, before the empty result is read.
    if (!added) return "";
    std::string id = (*added)["id"].get<std::string>();
    EXPECT_TRUE(eventually([&] { return status_is(id, ServerStatus::Connected); }));
    return id;
  }
  // Two whole passes after now.
  static void two_passes() {
    // A pass already under way may account for the first count; the second then belongs to a pass
    // that began after this call.
    const auto seen = servers::presence_passes();
    ASSERT_TRUE(eventually([&] { return servers::presence_passes() >= seen + 2; }));
  }

  fs::path logind_ = scratch_ / "logind";
  // Set before the constructor's body and before a test starts the registry, so a system bus
  // connection opened later finds the private bus.
  ScopedEnv system_bus_{"DBUS_SYSTEM_BUS_ADDRESS", address().c_str()};
  std::optional<Program> bus_, fake_;
  int sleeps_ = 0;
};

TEST_F(Presence, ASuspendTellsTheConnectedServersAtOnceAndAgainInTheNextPass) {
  RecordingServer c;
  // A pass each 200 ms; the passes below are waited for, not timed.
  start_registry({.executable = "/nonexistent/nolm-app", .presence_pass = 200ms});
  add(c, "cee");
  two_passes();
  EXPECT_TRUE(reports(c).empty()) << "nothing before the first suspend";

  // A pass long enough that the suspend's own report comes first.
  servers::reset_registry_for_tests();
  start_registry({.executable = "/nonexistent/nolm-app", .presence_pass = 3000ms});
  // Nothing is added this time: the registry connects again to the server it already had. Exactly
  // one open link also means that the link of the registry just reset is gone.
  ASSERT_TRUE(
      eventually([&] { return c.open_links() == 1 && !servers::connected_servers().empty(); }));
  const auto passes = servers::presence_passes();
  suspend();
  // The 3000 ms pass keeps the two reports apart, so that polling can see the count at exactly 1.
  ASSERT_TRUE(eventually([&] { return reports(c).size() == 1; }));
  EXPECT_EQ(reports(c)[0], json({{"present", false}}));
  ASSERT_TRUE(eventually([&] { return reports(c).size() == 2; }));
  EXPECT_GT(servers::presence_passes(), passes) << "the second came with a pass";
  EXPECT_EQ(reports(c)[1], json({{"present", false}}));
}

TEST_F(Presence, AServerConnectedAfterASuspendHearsNothingUntilTheNext) {
  RecordingServer c, d;
  start_registry({.executable = "/nonexistent/nolm-app", .presence_pass = 200ms});
  add(c, "cee");
  suspend();
  // One suspend makes two reports, one at once and one in the next pass. Waiting for both keeps
  // the second from going out after the other server has joined.
  ASSERT_TRUE(eventually([&] { return reports(c).size() == 2; }));
  add(d, "dee");
  two_passes();
  EXPECT_TRUE(reports(d).empty());
  EXPECT_EQ(reports(c).size(), 2u) << "later passes tell only a changed value";
  suspend();
  // The value is still false, yet a new suspend is told again: two more for the first server, 2 +
  // 2 = 4, and the first two for the later one.
  ASSERT_TRUE(eventually([&] { return reports(d).size() == 2 && reports(c).size() == 4; }));
}

}  // namespace
}  // namespace nolm::testing
