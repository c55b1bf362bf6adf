// `nolm login`, `logout`, `transcription …` and `secret …` against the real
// nolm-serve: what the server answers reaches the user unchanged, and
// nothing lands on standard output.
#include <gtest/gtest.h>

#include "cli_server_fixture.h"

namespace nolm::server {
namespace {

using CliServe = CliServer;

TEST_F(CliServe, LinkAndSpeechCommandsPrintTheServersAnswer) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::string linking = "nolm: organisation linking is not available in this build yet.\n";
  const std::string speech = "nolm: speech transcription is not available in this build yet.\n";
  const Case cases[] = {
      {{"login"}, linking},
      {{"logout"}, "nolm: This server isn't linked to an org.\n"},
      {{"transcription", "ls"}, speech},
      {{"transcription", "download", "parakeet-unified-en-0.6b"}, speech},
      {{"transcription", "cancel", "m"}, speech},
      {{"transcription", "use", "m"}, speech},
      {{"transcription", "rm", "m"}, speech},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
    NolmRun run = nolm(c.args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
  }
}

TEST_F(CliServe, SecretCommandsReachTheSecretStore) {
  NolmRun listed = nolm({"secret", "ls"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out, "");
  EXPECT_EQ(listed.err, "No secrets saved on this machine.\n");
  // A session the server does not know is refused by the server.
  NolmRun asked = nolm({"secret", "request", "TOKEN", "--reason", "r"}, "no-such-session");
  EXPECT_EQ(asked.status, 1);
  EXPECT_EQ(asked.out, "");
  EXPECT_TRUE(asked.err.starts_with("nolm: ")) << asked.err;
  NolmRun path = nolm({"secret", "path", "TOKEN"});
  EXPECT_EQ(path.status, 1);
  EXPECT_EQ(path.out, "");
  EXPECT_TRUE(path.err.starts_with("nolm: ")) << path.err;
}

}  // namespace
}  // namespace nolm::server
