// `nolm machine share` and `nolm server tunnel` against the real nolm-serve:
// the share switch's lines with and without a machine on the list, the
// tunnel taken down, and up again through the fake relay.
#include <gtest/gtest.h>

#include <regex>

#include "cli_server_fixture.h"
#include "relay/fake_relay_fixture.h"
#include "support/source_paths.h"

namespace nolm::server {
namespace {

class CliServerCommands : public CliServer {
 protected:
  // As the desktop app's user runs it: NOLM_HOME unset, the install record in
  // HOME, the app reached at its socket.
  NolmRun as_app_user(const std::vector<std::string>& args) {
    const fs::path image = scratch_ / "Nolm.AppImage";
    nolm::testing::write_file(image, "");
    fs::create_directories(scratch_ / ".local/share/nolm");
    nolm::testing::write_file(scratch_ / ".local/share/nolm/appimage", image.string());
    NolmOptions options;
    options.env = {{"NOLM_HOME", std::nullopt},
                   {"NOLM_ENDPOINT", (home_ / "nolm.sock").string()},
                   {"NOLM_SESSION_ID", std::nullopt},
                   {"XDG_CONFIG_HOME", std::nullopt},
                   {"HOME", scratch_.path().string()}};
    options.cwd = scratch_.path();
    return nolm::testing::run_nolm(args, options);
  }
};

TEST_F(CliServerCommands, SharesMachinesAndTakesTheTunnelDown) {
  NolmRun on = nolm({"machine", "share", "on"});
  EXPECT_EQ(on.status, 0) << on.err;
  EXPECT_EQ(on.out, "");
  EXPECT_EQ(on.err, "Sharing is on. There are no machines to share yet.\n");
  nolm::testing::write_file(home_ / "servers.json",
                            R"([{"id":"m-1","name":"Box A","url":"ws://127.0.0.1:9"}])");
  NolmRun named = nolm({"machine", "share", "on"});
  EXPECT_EQ(named.err, "Sharing Box A with whoever holds this machine's token.\n")
      << server_->stderr_text();
  NolmRun off = nolm({"machine", "share", "off"});
  EXPECT_EQ(off.status, 0) << off.err;
  EXPECT_EQ(off.err, "Machines are not shared.\n");

  NolmRun down = nolm({"server", "tunnel", "off"});
  EXPECT_EQ(down.status, 0) << down.err;
  EXPECT_EQ(down.out, "The tunnel is down.\n");

  // Up again through the fake relay: the server started anew with it, the
  // app user's data directory being this server's.
  relay::e2e::FakeRelay relay(scratch_ / "relay");
  ASSERT_NE(relay.bridge, 0) << relay.output();
  server_->stop();
  start_server(std::string(NOLM_SOURCE_DIR) + "/tests/peers/fake_claude",
               {{"NOLM_RELAY", relay.url()}, {"SSL_CERT_FILE", relay.ca().string()}},
               "relayed.err");
  fs::create_symlink(home_, scratch_ / ".nolm");
  NolmRun up = as_app_user({"server", "tunnel", "on"});
  EXPECT_EQ(up.status, 0) << up.err << server_->stderr_text();
  EXPECT_TRUE(std::regex_match(up.out, std::regex(R"(Tunnel up: .*[0-9a-f]{8}\.relay\.test:)" +
                                                  std::to_string(relay.public_port) + "\n")))
      << up.out;
  NolmRun again = nolm({"server", "tunnel", "off"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_FALSE(fs::exists(home_ / "tunnel-url"));
}

}  // namespace
}  // namespace nolm::server
