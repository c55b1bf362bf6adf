// The speech-model commands over the WebSocket link of the real nolm-serve,
// by the independent Python client, with a PulseAudio server of the test's
// own: a fresh data directory shows the six models with Debian's
// PocketSphinx one installed, the test microphone as the default device,
// and becomes ready once that model is chosen; one recording uploaded again
// and again gives one text.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <map>

#include "support/server_process.h"
#include "support/temp_dir.h"
#include "support/ws_plan.h"
#include "transcription/private_pulse.h"

namespace nolm::server {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using nolm::testing::slurp;

class TranscriptionOverTheLink : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pulse_.ready());
    fs::create_directories(scratch_ / "user");
    std::map<std::string, std::optional<std::string>> vars = {
        {"NOLM_HOME", (scratch_ / "home").string()},
        {"HOME", (scratch_ / "user").string()},
        {"TMPDIR", scratch_.path().string()},
        {"PULSE_SERVER", "unix:" + (scratch_ / "pulse" / "native").string()}};
    server_.emplace(nolm::testing::start_program(
        "nolm-serve", {}, nolm::testing::environment_with(vars), scratch_ / "server.err"));
    ASSERT_TRUE(server_->wait_for_output("listening on")) << server_->stderr_text();
    port_ = *nolm::testing::announced_port(server_->stderr_text());
    token_ = slurp(scratch_ / "home" / "serve-token");
  }

  // The answers of `commands`, sent together on one link, in order.
  std::vector<Json> calls(const std::vector<std::pair<std::string, Json>>& commands) {
    std::map<int, Json> answers;
    for (const Json& frame :
         nolm::testing::call_together(port_, token_, commands, scratch_ / "plan.json")) {
      if (frame.contains("id")) answers[frame["id"].get<int>()] = frame;
    }
    std::vector<Json> out;
    for (size_t i = 1; i <= commands.size(); ++i) out.push_back(answers[static_cast<int>(i)]);
    return out;
  }

  // Sent as a phone sends its recording: the stored file's path.
  std::string upload(const fs::path& body) {
    auto reply = nolm::testing::curl(
        {"--data-binary", "@" + body.string(), "-H", "Authorization: Bearer " + token_,
         "http://127.0.0.1:" + std::to_string(port_) + "/upload?name=dictation.wav"},
        scratch_.path());
    return reply.exit_code == 0 ? reply.out : std::string();
  }

  nolm::testing::TempDir scratch_;
  nolm::testing::PrivatePulse pulse_{scratch_ / "pulse"};
  std::optional<nolm::testing::Program> server_;
  std::uint16_t port_ = 0;
  std::string token_;
};

TEST_F(TranscriptionOverTheLink, AFreshMachineBecomesReadyWithThePocketSphinxModel) {
  const std::string system =
      "PocketSphinx US English ships with the system: install or remove Debian's "
      "pocketsphinx-en-us package";
  // Calls sent together run at once: what depends on an earlier one goes
  // on a later link.
  auto answers = calls({{"transcription_status", nullptr},
                        {"select_transcription_model", {{"modelId", "whisper-tiny"}}},
                        {"download_transcription_model", {{"modelId", "pocketsphinx-en-us"}}},
                        {"delete_transcription_model", {{"modelId", "pocketsphinx-en-us"}}},
                        {"cancel_transcription_download", {{"modelId", "made-up"}}}});
  auto selected = calls({{"select_transcription_model", {{"modelId", "pocketsphinx-en-us"}}}});
  auto after = calls({{"transcription_status", nullptr}});
  ASSERT_TRUE(answers[0].contains("ok")) << answers[0].dump() << server_->stderr_text();
  const Json& fresh = answers[0]["ok"];
  std::vector<std::string> ids;
  for (const Json& model : fresh["models"]) ids.push_back(model["id"]);
  EXPECT_EQ(
      ids, (std::vector<std::string>{"parakeet-unified-en-0.6b", "nemotron-3.5-asr-streaming-0.6b",
                                     "canary-180m-flash", "whisper-small", "whisper-large-v3-turbo",
                                     "pocketsphinx-en-us"}));
  EXPECT_EQ(fresh["recommended"], "pocketsphinx-en-us");
  EXPECT_EQ(fresh["installed"], Json::array({"pocketsphinx-en-us"}));
  EXPECT_EQ(fresh["devices"], Json::parse(R"([{"name":"Test Mic","isDefault":true}])"));
  EXPECT_EQ(fresh["muteWhileRecording"], true);
  EXPECT_EQ(fresh["ready"], false);
  EXPECT_TRUE(fresh["selectedModel"].is_null());

  EXPECT_EQ(answers[1]["err"], "unknown model \"whisper-tiny\"");
  EXPECT_EQ(answers[2]["err"], system);
  EXPECT_EQ(answers[3]["err"], system);
  EXPECT_TRUE(answers[4].contains("ok") && answers[4]["ok"].is_null()) << answers[4].dump();
  EXPECT_TRUE(selected[0].contains("ok") && selected[0]["ok"].is_null()) << selected[0].dump();
  EXPECT_EQ(after[0]["ok"]["ready"], true);
  EXPECT_EQ(after[0]["ok"]["selectedModel"], "pocketsphinx-en-us");
}

// A decoder that kept what it heard last would hear the same words
// differently the next time.
TEST_F(TranscriptionOverTheLink, OneRecordingSentTwentyTimesGivesOneText) {
  // Recorded as the app records: 16 kHz mono.
  const fs::path spoken = scratch_ / "spoken.wav", wav = scratch_ / "hello.wav";
  const std::string say = "espeak-ng -v en-us+m3 -s 140 -w '" + spoken.string() +
                          "' 'hello world' && sox '" + spoken.string() + "' -r 16000 -c 1 -b 16 '" +
                          wav.string() + "'";
  ASSERT_EQ(std::system(say.c_str()), 0);
  auto selected = calls({{"select_transcription_model", {{"modelId", "pocketsphinx-en-us"}}}});
  ASSERT_TRUE(selected[0].contains("ok")) << selected[0].dump() << server_->stderr_text();
  std::vector<std::string> heard;
  for (int round = 0; round < 20; ++round) {
    const std::string stored = upload(wav);
    ASSERT_FALSE(stored.empty()) << "round " << round;
    auto answer = calls({{"transcribe_upload", {{"path", stored}, {"via", "app"}}}});
    ASSERT_TRUE(answer[0].contains("ok")) << answer[0].dump() << server_->stderr_text();
    heard.push_back(answer[0]["ok"].value("value", answer[0]["ok"].dump()));
  }
  EXPECT_EQ(heard, std::vector<std::string>(20, "hello world"));
}

}  // namespace
}  // namespace nolm::server
