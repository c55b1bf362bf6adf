// `nolm server assistant` against the real nolm-serve over "nolm.sock": the
// user gets the server's own answers, while the same commands run by an
// agent, or by a process that left the agent's tree, are refused before
// anything is switched on.
#include <gtest/gtest.h>

#include <regex>

#include "cli_server_fixture.h"
#include "relay/fake_relay_fixture.h"
#include "support/source_paths.h"

namespace nolm::server {
namespace {

using nolm::testing::slurp;

const std::string kStarting =
    "\x1b[2mStarting the public address if it is off. The first time takes about a "
    "minute.\x1b[0m\n";
const std::string kRefused = "nolm: pairing an assistant is for the user, not for an agent\n";

using AssistantsServe = CliServer;

TEST_F(AssistantsServe, TheUserIsAnsweredAndAnAgentsTreeIsRefused) {
  // The server again, published through the fake relay, so that pairing
  // finds a public address.
  relay::e2e::FakeRelay relay(scratch_ / "relay");
  ASSERT_NE(relay.bridge, 0) << relay.output();
  server_->stop();
  start_server(std::string(NOLM_SOURCE_DIR) + "/tests/peers/fake_claude",
               {{"NOLM_RELAY", relay.url()}, {"SSL_CERT_FILE", relay.ca().string()}},
               "relayed.err");
  NolmRun add = nolm({"server", "assistant", "add"});
  EXPECT_EQ(add.status, 0) << add.err << server_->stderr_text();
  EXPECT_EQ(add.err, kStarting);
  EXPECT_TRUE(
      std::regex_search(add.out, std::regex(R"(URL:\n\n   https://[0-9a-f]{8}\.relay\.test:)" +
                                            std::to_string(relay.public_port) + "/mcp\n")))
      << add.out;
  NolmRun ls = nolm({"server", "assistant", "ls"});
  EXPECT_EQ(ls.status, 0) << ls.err;
  EXPECT_EQ(ls.out, "No assistants connected. Connect one: nolm server assistant add\n");
  NolmRun revoke = nolm({"server", "assistant", "revoke", "nope"});
  EXPECT_EQ(revoke.status, 1);
  EXPECT_TRUE(revoke.err.starts_with("nolm: ")) << revoke.err;
  EXPECT_NE(revoke.err, kRefused);

  const std::string agent =
      started({"hello", "--no-worktree", "--title", "Agent"}, "Started \"Agent\" in ");
  ASSERT_TRUE(eventually([&] { return idle(agent); })) << server_->stderr_text();
  const fs::path direct = scratch_ / "direct.txt";
  const fs::path escaped = scratch_ / "escaped.txt";
  // The agent's shell runs the client; then a child that waits until its
  // parent has gone (adopted by the server, below no agent) runs it again.
  const std::string job =
      "run nolm server assistant add > '" + direct.string() +
      "' 2>&1; (sh -c 'while [ \"$(cut -d\" \" -f4 /proc/$$/stat)\" = \"$0\" ]; do sleep 0.01; "
      "done; exec nolm server assistant revoke nope > \"$1\" 2>&1' \"$BASHPID\" '" +
      escaped.string() + "' > /dev/null 2>&1 &); echo spawned";
  NolmRun sent = nolm({"session", "send", agent, job});
  ASSERT_EQ(sent.status, 0) << sent.err;
  // The client's notice comes first: its answer is the line that ends in "nolm: …".
  auto answered = [](const std::string& text) {
    auto at = text.rfind("nolm: ");
    return at != std::string::npos && text.find('\n', at) != std::string::npos;
  };
  ASSERT_TRUE(eventually([&] { return answered(slurp(direct)); })) << server_->stderr_text();
  EXPECT_EQ(slurp(direct), kStarting + kRefused);
  ASSERT_TRUE(eventually([&] { return answered(slurp(escaped)); })) << server_->stderr_text();
  EXPECT_EQ(slurp(escaped), kRefused);
}

}  // namespace
}  // namespace nolm::server
