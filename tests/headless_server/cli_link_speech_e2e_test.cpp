// `nolm login`, `logout`, `transcription …` and `secret …` against the real
// nolm-serve: what the server answers reaches the user unchanged, and
// nothing but listings lands on standard output.
#include <gtest/gtest.h>

#include "cli_server_fixture.h"

namespace nolm::server {
namespace {

using CliServe = CliServer;

TEST_F(CliServe, LinkCommandsPrintTheServersAnswer) {
  NolmRun login = nolm({"login"});
  EXPECT_EQ(login.status, 1);
  EXPECT_EQ(login.out, "");
  EXPECT_EQ(login.err,
            "nolm: no account site is configured: set NOLM_ACCOUNT_URL to its address and start "
            "the server again\n");
  NolmRun logout = nolm({"logout"});
  EXPECT_EQ(logout.status, 1);
  EXPECT_EQ(logout.err, "nolm: This server isn't linked to an org.\n");
}

// The speech-model commands against the server's own catalogue: Debian's
// PocketSphinx model is there from the start and can be chosen; the
// downloadable ones are not installed; refusals reach the user unchanged.
TEST_F(CliServe, TranscriptionCommandsServeTheCatalogue) {
  NolmRun listed = nolm({"transcription", "ls"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find("canary-180m-flash"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("recommended"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("pocketsphinx-en-us"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("downloaded"), std::string::npos) << listed.out;

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const std::string system =
      "nolm: PocketSphinx US English ships with the system: install or remove Debian's "
      "pocketsphinx-en-us package\n";
  const Case cases[] = {
      {{"transcription", "use", "canary-180m-flash"},
       1,
       "nolm: Canary 180M Flash is not downloaded here. Run `nolm transcription download "
       "canary-180m-flash` first.\n"},
      {{"transcription", "use", "whisper-tiny"}, 1, "nolm: unknown model \"whisper-tiny\"\n"},
      {{"transcription", "rm", "whisper-tiny"}, 1, "nolm: unknown model \"whisper-tiny\"\n"},
      {{"transcription", "download", "pocketsphinx-en-us"}, 1, system},
      {{"transcription", "rm", "pocketsphinx-en-us"}, 1, system},
      {{"transcription", "cancel", "canary-180m-flash"},
       0,
       "Canary 180M Flash is not downloading.\n"},
      {{"transcription", "use", "pocketsphinx-en-us"},
       0,
       "Dictation sent to this machine now uses PocketSphinx US English.\n"},
      {{"transcription", "rm", "whisper-small"}, 0, "Deleted Whisper Small.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1] + " " + c.args[2]);
    NolmRun run = nolm(c.args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
  }
  listed = nolm({"transcription", "ls"});
  EXPECT_NE(listed.out.find("* pocketsphinx-en-us"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("in use"), std::string::npos) << listed.out;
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
