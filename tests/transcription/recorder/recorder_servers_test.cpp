// Dictation transcribed on another machine: the registry in the test
// process as the desktop app runs it, a real headless server B with the
// system model (or a stand-in server where a real one will not misbehave),
// and the recording uploaded there and transcribed by "transcribe_upload".

#include <gtest/gtest.h>

#include "dictation_recorder/finish.h"
#include "dispatch/answer.h"
#include "recorder_fixture.h"
#include "registry_fixture.h"
#include "server_registry/recording_server.h"
#include "server_registry/transfer.h"
#include "transcription/devices.h"
#include "transcription/recordings.h"

namespace nolm::transcription {
namespace {

namespace o = recording::outcome;
using servers::ServerStatus;

constexpr const char* kModel = R"({"transcription":{"model":"pocketsphinx-en-us"}})";

class RecorderServers : public testing::Registry {
 protected:
  // A gets a model of its own as well, so that a retry can run here once B is gone.
  RecorderServers() : hello(spoken(scratch_.path(), "hello world")) {
    EXPECT_TRUE(pulse.ready());
    fs::create_directories(a_.home);
    testing::write_file(a_.home / "settings.json", kModel);
  }
  // A test that stopped early may leave a recording running, so it is cancelled and the state
  // destroyed while the private PulseAudio is still alive.
  ~RecorderServers() override {
    testing::run(cancel_transcription(*state));
    state.reset();
  }

  // B started with the system model chosen, known to A's registry as "bee"
  // and set as the machine that transcribes.
  std::string start_b() {
    // Written before B starts, so the model is already chosen when A first asks about it.
    testing::write_file(b_.home / "settings.json", kModel);
    start(b_);
    start_registry({.start_local = false});
    return add_and_choose(b_.url(), b_.token);
  }
  // Returns the id the registry gave the server, or an empty string if it could not be added.
  std::string add_and_choose(const std::string& url, const std::string& token) {
    auto added =
        testing::run(servers::add_server_command(url, token, std::string("bee"), std::nullopt));
    EXPECT_TRUE(added) << added.error();
    if (!added) return "";
    std::string id = (*added)["id"].get<std::string>();
    // Adding does not mean connected: B is chosen only once its view says both that it is
    // connected and that it can transcribe.
    EXPECT_TRUE(testing::eventually([&] {
      auto v = view(id);
      return v && v->status == ServerStatus::Connected && v->transcription;
    }));
    EXPECT_TRUE(testing::run(set_transcribe_on(id)));
    return id;
  }
  void say() { say_into(pulse, *state, hello); }
  std::vector<fs::path> a_recordings() const { return files_in(a_.home / "recordings"); }
  // Files left in B's uploads, folders included.
  size_t b_uploads() const {
    size_t n = 0;
    std::error_code ec;
    // With an error code given, a folder that does not exist yields the end iterator, so the count
    // is 0 and nothing is thrown.
    for (auto it = fs::recursive_directory_iterator(b_.home / "attachments" / "uploads", ec);
         it != fs::recursive_directory_iterator(); ++it)
      ++n;
    return n;
  }

  // Declared before the state, so PULSE_SERVER already points at the private server when the state
  // is made.
  testing::PrivatePulse pulse{scratch_ / "pulse"};
  std::vector<float> hello;
  std::unique_ptr<TranscriptionState> state = std::make_unique<TranscriptionState>();
};

TEST_F(RecorderServers, TheServerTranscribesAndThisMachinesRecordingGoes) {
  std::string b = start_b();
  EXPECT_EQ(testing::run(transcription_server()), b);
  auto started = testing::run(start_transcription(*state));
  ASSERT_TRUE(started) << started.error();
  // Null means that the recording has started; a server that is not ready gives false instead,
  // also without an error.
  EXPECT_TRUE(started->is_null());
  say();
  auto stopped = testing::run(stop_transcription(*state, 0, "app"));
  EXPECT_EQ(outcome_text(stopped), R"({"kind":"text","value":"hello world"})");
  // Once the text has arrived, A's own copy has served its purpose and is removed.
  EXPECT_TRUE(a_recordings().empty());
  EXPECT_EQ(b_uploads(), 0u) << "the upload and its folder are gone on B";
}

TEST_F(RecorderServers, NoModelThereAndAServerGoneKeepTheRecordingHere) {
  std::string b = start_b();
  ASSERT_TRUE(testing::run(start_transcription(*state)));
  say();
  // B's model is unselected while the dictation runs.
  auto unselected =
      testing::run(servers::call_server(b, "select_transcription_model", nlohmann::json::object()));
  ASSERT_TRUE(unselected) << unselected.error().dump();
  auto stopped = testing::run(stop_transcription(*state, 0, "app"));
  ASSERT_TRUE(stopped);
  // No model on B is an outcome and not an error, so the command itself succeeds.
  auto* needs = std::get_if<o::NeedsModel>(&*stopped);
  ASSERT_TRUE(needs) << outcome_text(stopped);
  ASSERT_TRUE(needs->audio_path);
  // The path must be A's own: B's copy is deleted, and a path on B would be of no use for a retry
  // here.
  EXPECT_EQ(fs::path(*needs->audio_path).parent_path(), a_.home / "recordings");
  EXPECT_TRUE(fs::exists(*needs->audio_path)) << "kept to be retried";
  EXPECT_EQ(b_uploads(), 0u) << "B's upload is gone anyway";

  // Asked before the start: B not ready is a start that answers false.
  EXPECT_EQ(*testing::run(start_transcription(*state)), nlohmann::json(false));

  // B goes away during a dictation: the upload fails and the file stays.
  auto chosen = testing::run(servers::call_server(
      b, "select_transcription_model", nlohmann::json{{"modelId", "pocketsphinx-en-us"}}));
  ASSERT_TRUE(chosen);
  ASSERT_TRUE(testing::run(start_transcription(*state)));
  say();
  b_.program->stop();
  // Waits until the registry has noticed the loss, so that the upload is refused for want of a
  // connection and does not break off halfway with another text.
  ASSERT_TRUE(testing::eventually([&] { return !status_is(b, ServerStatus::Connected); }));
  stopped = testing::run(stop_transcription(*state, 0, "app"));
  ASSERT_TRUE(stopped);
  auto* failed = std::get_if<o::Failed>(&*stopped);
  ASSERT_TRUE(failed) << outcome_text(stopped);
  EXPECT_EQ(failed->message, "the server is not connected") << "the upload's own text";
  ASSERT_TRUE(failed->audio_path);
  EXPECT_TRUE(fs::exists(*failed->audio_path));
  // The retry now runs here: B is no longer able to take it.
  EXPECT_EQ(outcome_text(testing::run(retry_transcription(*state, *failed->audio_path))),
            R"({"kind":"text","value":"hello world"})");
}

TEST_F(RecorderServers, AnUploadTranscribedOverTheLinkGoesWithItsFolder) {
  std::string b = start_b();
  auto saved = testing::run(save_recording(hello));
  ASSERT_TRUE(saved);
  // The answer is the path on B. Both machines share this file system, so the test can look at
  // that file directly.
  auto stored = testing::run(servers::upload_to_server(b, *saved, "dictation"));
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_TRUE(fs::exists(*stored));
  EXPECT_TRUE(stored->starts_with((b_.home / "attachments" / "uploads").string())) << *stored;
  auto answer = testing::run(servers::call_server(
      b, "transcribe_upload", nlohmann::json{{"path", *stored}, {"via", "app"}}));
  ASSERT_TRUE(answer) << answer.error().dump();
  EXPECT_EQ(*answer, (nlohmann::json{{"kind", "text"}, {"value", "hello world"}}));
  EXPECT_FALSE(fs::exists(*stored));
  // Each upload has a folder of its own, which must go together with the file.
  EXPECT_FALSE(fs::exists(fs::path(*stored).parent_path()));
  // A path that is no saved recording there leaves the file.
  auto refused = testing::run(servers::call_server(
      b, "transcribe_upload", nlohmann::json{{"path", (b_.home / "settings.json").string()}}));
  ASSERT_FALSE(refused);
  // The refusal names the path, and the settings file must survive it: deleting after
  // transcription is only for recordings.
  EXPECT_EQ(servers::reply_error_text(refused.error()),
            (b_.home / "settings.json").string() + " is not a saved recording");
  EXPECT_TRUE(fs::exists(b_.home / "settings.json"));
}

// A stand-in server for the answers a real one never gives.
class RecorderStandIn : public RecorderServers {
 protected:
  std::string add_fake() {
    // The welcome must claim transcription, or the wait in add_and_choose would never see a server
    // fit to be chosen.
    fake.set_welcome({{"version", "0.0.1"}, {"transcription", true}});
    fake.answer_http_with(200);
    start_registry({.start_local = false});
    return add_and_choose(fake.url(), "token");
  }
  size_t calls_of(const std::string& command) const {
    size_t n = 0;
    // The kind of frame is tested first because value() throws on JSON that is not an object; the
    // comparison then adds 0 or 1.
    for (const auto& f : fake.frames()) n += f.is_object() && f.value("cmd", "") == command;
    return n;
  }
  testing::RecordingServer fake;
};

TEST_F(RecorderStandIn, ReadinessAndAnswersThisAppCannotRead) {
  std::string id = add_fake();
  struct Case {
    const char* what;
    std::optional<nlohmann::json> answer;
    std::optional<nlohmann::json> failure;
    // What the start answers: null when recording began, false when the server is not ready. A
    // server that does not know the question counts as ready, so it can still be used.
    nlohmann::json started;
  } cases[] = {
      {"ready", nlohmann::json{{"ready", true}}, std::nullopt, nullptr},
      {"not ready", nlohmann::json{{"ready", false}}, std::nullopt, false},
      {"ready but unsupported", nlohmann::json{{"ready", true}, {"unsupported", "no"}},
       std::nullopt, false},
      {"a server from before the question", std::nullopt,
       dispatch::unknown_command_text("transcription_status"), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A failure set for one row would otherwise still answer the next.
    fake.clear_failure("transcription_status");
    if (c.answer) fake.answer_with("transcription_status", *c.answer);
    if (c.failure) fake.fail_with("transcription_status", *c.failure);
    auto started = testing::run(start_transcription(*state));
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(*started, c.started);
    // The rows that answer null have begun a recording, which must end before the next start.
    testing::run(cancel_transcription(*state));
  }
  fake.clear_failure("transcription_status");
  // Any other failure than an unknown command is not taken for readiness: the start fails, and its
  // text names the server.
  fake.fail_with("transcription_status", "the disk is full");
  auto refused = testing::run(start_transcription(*state));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Transcription runs on bee: the disk is full");

  // An object without `kind` cannot be read as an outcome. The user is told so in the server's
  // name, and the recording stays on A.
  fake.answer_with("transcribe_upload", nlohmann::json{{"no", "kind"}});
  auto saved = testing::run(save_recording(hello));
  ASSERT_TRUE(saved);
  auto outcome = testing::run(transcribe_on_server(id, saved->string()));
  EXPECT_EQ(
      json::to_string(outcome),
      json::to_string(TranscribeOutcome{o::Failed{
          "bee answered in a shape this app cannot read: missing field `kind`", saved->string()}}));
  EXPECT_TRUE(fs::exists(*saved));

  // The server's failure carries a path of its own. The outcome must hold A's path instead, since
  // "/there.wav" means nothing on this machine.
  fake.answer_with(
      "transcribe_upload",
      nlohmann::json{{"kind", "failed"},
                     {"value", {{"message", "no room"}, {"audioPath", "/there.wav"}}}});
  outcome = testing::run(transcribe_on_server(id, saved->string()));
  EXPECT_EQ(json::to_string(outcome),
            json::to_string(TranscribeOutcome{o::Failed{"bee: no room", saved->string()}}));

  // The two calls above have already sent this command, so the count is compared with what it was
  // and not with zero.
  const size_t before = calls_of("transcribe_upload");
  // With no saved file there is nothing to upload, so the outcome fails at once and its audioPath
  // is null.
  outcome = testing::run(transcribe_on_server(id, std::nullopt));
  EXPECT_EQ(json::to_string(outcome),
            R"({"kind":"failed","value":{"message":"the recording could not be saved to send it",)"
            R"("audioPath":null}})");
  EXPECT_EQ(calls_of("transcribe_upload"), before) << "no request";
}

}  // namespace
}  // namespace nolm::transcription
