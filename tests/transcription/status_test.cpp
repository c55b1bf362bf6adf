// The transcription status and the model choice, through the command
// line's requests and the dispatcher's bodies: what a fresh machine shows,
// selecting, deleting, the refusals, and downloads as the rows list them.

#include "transcription/status.h"

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "events/event_sink.h"
#include "http/http_client.h"
#include "https_fixture.h"
#include "json/codec.h"
#include "private_pulse.h"
#include "settings/settings.h"
#include "support/eventually.h"
#include "transcription/devices.h"
#include "transcription/download.h"
#include "transcription/engine.h"
#include "transcription_fixture.h"

namespace nolm::transcription {
namespace {

class Status : public DataDirTest {
 protected:
  Status() {
    reset_downloads_for_tests();
    ModelSource source = default_model_source();
    source.system_model_dir = system_model();
    http::set_extra_ca_file(hub.certificate().native());
    source.hub = hub.url() + "/";
    // A digest for every hub row, whatever the build's setting gives, so
    // that a download gets as far as the hub.
    for (auto& model : source.models)
      if (!is_system_model(model)) model.sha256 = std::string(64, 'e');
    scoped.emplace(std::move(source));
  }
  ~Status() override {
    scoped.reset();
    reset_downloads_for_tests();
    http::set_extra_ca_file("");
  }

  Result<protocol::response::Transcription> request(ModelRequest kind, std::string id = "") {
    return run(handle_transcription_request(kind, std::move(id), sink));
  }
  size_t changes() {
    size_t n = 0;
    for (const auto& e : capture.events()) n += e.name == "transcription_changed";
    return n;
  }
  std::optional<std::string> selected() {
    return run(settings::load_settings()).transcription.model;
  }
  void install(const std::string& id) {
    sized_file(models() / (id + ".gguf"), find_speech_model(id)->size_bytes);
  }

  testing::PrivatePulse pulse{root / "pulse"};
  peers::HttpsFixture hub{root.path()};
  std::optional<ScopedModelSource> scoped;
  events::EventSink sink;
  events::EventCapture capture{sink};
};

TEST_F(Status, AFreshMachineShowsTheSystemModelInstalledAndNothingReady) {
  ASSERT_TRUE(pulse.ready());
  recording::TranscriptionStatus status = run(transcription_status());
  ASSERT_EQ(status.models.size(), 6u);
  EXPECT_EQ(status.models, speech_models());
  EXPECT_EQ(status.installed, std::vector<std::string>{"pocketsphinx-en-us"});
  EXPECT_EQ(status.recommended, "pocketsphinx-en-us");
  EXPECT_EQ(status.devices, (std::vector<recording::InputDevice>{{"Test Mic", true}}));
  EXPECT_TRUE(status.mute_while_recording);
  EXPECT_FALSE(status.ready);
  nlohmann::json written = json::to_json(status);
  for (const char* key : {"selectedModel", "selectedDevice", "unsupported", "transcribeOn"}) {
    EXPECT_TRUE(written.contains(key) && written[key].is_null()) << key;
  }
  std::string text = json::to_string(status);
  EXPECT_LT(text.find("\"installed\""), text.find("\"selectedModel\""));
  EXPECT_LT(text.find("\"downloads\""), text.find("\"transcribeOn\""));

  // A model file one byte short, or under the repository's name, is not installed.
  sized_file(models() / "canary-180m-flash.gguf", 218447552 - 1);
  sized_file(models() / "canary-180m-flash-Q8_0.gguf", 218447552);
  EXPECT_EQ(run(transcription_status()).installed, std::vector<std::string>{"pocketsphinx-en-us"});
}

TEST_F(Status, SelectingAnInstalledModelMakesItReady) {
  auto answer = request(ModelRequest::Select, "pocketsphinx-en-us");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(changes(), 1u);
  EXPECT_TRUE(run(transcription_status()).ready);
  const auto& rows = answer->models;
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_TRUE(rows[5].selected && rows[5].installed && rows[5].recommended);
  EXPECT_TRUE(!rows[2].recommended && !rows[2].installed && !rows[2].selected);

  auto refused = request(ModelRequest::Select, "canary-180m-flash");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "Canary 180M Flash is not downloaded here. Run `nolm transcription download "
            "canary-180m-flash` first.");
  refused = request(ModelRequest::Select, "whisper-tiny");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "unknown model \"whisper-tiny\"");
  EXPECT_EQ(changes(), 1u);
  EXPECT_EQ(selected(), "pocketsphinx-en-us");

  // The dispatcher's select takes a model not installed, and none at all.
  ASSERT_TRUE(run(select_transcription_model("whisper-small")));
  EXPECT_EQ(selected(), "whisper-small");
  EXPECT_FALSE(run(transcription_status()).ready);
  ASSERT_TRUE(run(select_transcription_model(std::nullopt)));
  EXPECT_EQ(selected(), std::nullopt);
  EXPECT_EQ(changes(), 1u);
}

// The five downloadable models verify and install, but this build's kit
// runs PocketSphinx only: a GGUF file is refused by its architecture.
TEST_F(Status, AnInstalledGgufModelIsReadyButCannotRun) {
  install("canary-180m-flash");
  fs::path file = models() / "canary-180m-flash.gguf";
  {
    std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
    out.write("GGUF", 4);
  }
  ASSERT_TRUE(request(ModelRequest::Select, "canary-180m-flash"));
  EXPECT_TRUE(run(transcription_status()).ready);
  auto model = run(selected_installed_model());
  ASSERT_TRUE(model);
  auto text = run(transcribe_model(*model, std::vector<float>(4000)));
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), "could not load the transcription model: load " + file.string() +
                              ": unsupported architecture (status 5)");
}

TEST_F(Status, AnUnknownSelectionIsShownButNeverReady) {
  ASSERT_TRUE(run(settings::update_settings(
      [](settings::AppSettings& s) { s.transcription.model = "whisper-tiny"; })));
  auto status = run(transcription_status());
  EXPECT_EQ(status.selected_model, "whisper-tiny");
  EXPECT_FALSE(status.ready);
  for (const auto& row : transcription_answer(status).models) EXPECT_FALSE(row.selected) << row.id;
}

TEST_F(Status, SelectingDropsTheLoadedModel) {
  auto& engine = transcription_engine();
  uint64_t before = engine.state().generation.load();
  ASSERT_TRUE(run(select_transcription_model("pocketsphinx-en-us")));
  ASSERT_TRUE(run(select_transcription_model("pocketsphinx-en-us")));
  EXPECT_EQ(engine.state().generation.load(), before + 2);
}

TEST_F(Status, DeletingRemovesTheFileAndOnlyItsOwnSelection) {
  install("whisper-small");
  install("canary-180m-flash");
  ASSERT_TRUE(request(ModelRequest::Select, "whisper-small"));
  ASSERT_TRUE(request(ModelRequest::Delete, "canary-180m-flash"));
  EXPECT_EQ(selected(), "whisper-small");
  EXPECT_FALSE(fs::exists(models() / "canary-180m-flash.gguf"));
  ASSERT_TRUE(request(ModelRequest::Delete, "whisper-small"));
  EXPECT_EQ(selected(), std::nullopt);
  // Already gone: still a success.
  ASSERT_TRUE(run(delete_transcription_model("whisper-small")));
  EXPECT_EQ(changes(), 3u);

  auto refused = request(ModelRequest::Delete, "pocketsphinx-en-us");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "PocketSphinx US English ships with the system: install or remove Debian's "
            "pocketsphinx-en-us package");
  EXPECT_EQ(request(ModelRequest::Delete, "whisper-tiny").error(),
            "unknown model \"whisper-tiny\"");

  // A file that cannot be removed: a folder with something in it.
  fs::create_directories(models() / "whisper-small.gguf" / "inside");
  EXPECT_EQ(run(delete_transcription_model("whisper-small")).error(), "could not delete the model");
  EXPECT_EQ(changes(), 3u);
}

// A models folder or settings file that cannot be made answers what failed,
// without the cause behind it; the settings stay as they were.
TEST_F(Status, FailuresAnswerTheirOutermostMessage) {
  ASSERT_TRUE(run(select_transcription_model("whisper-small")));
  fs::remove_all(models());
  nolm::testing::write_file(models(), "not a folder");
  EXPECT_EQ(run(delete_transcription_model("whisper-small")).error(),
            "could not create " + models().string());
  EXPECT_EQ(selected(), "whisper-small");
  fs::remove(models());

  // The settings file's folder is a file: the write fails.
  const fs::path settings = data() / "settings.json";
  const std::string kept = nolm::testing::read_file(settings);
  fs::remove(settings);
  fs::create_directories(settings / "inside");
  auto failed = run(select_transcription_model(std::nullopt));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().find(": "), std::string::npos) << failed.error();
  fs::remove_all(settings);
  nolm::testing::write_file(settings, kept);
  EXPECT_EQ(selected(), "whisper-small");
}

// A settings file that cannot be read: the microphone and muting choices
// answer the failure with its cause; the model choice only what failed.
TEST_F(Status, AnUnreadableSettingsFileFailsEachDictationChoice) {
  const fs::path settings = data() / "settings.json";
  fs::create_directories(settings / "inside");
  const std::string failed = "could not open " + settings.string();
  const std::pair<Result<>, std::string> cases[] = {
      {run(select_transcription_model(std::string("whisper-small"))), failed},
      {run(select_transcription_device(std::string("USB mic"))), failed + ": Is a directory"},
      {run(set_transcription_mute(false)), failed + ": Is a directory"},
  };
  for (const auto& [answer, text] : cases) {
    ASSERT_FALSE(answer) << text;
    EXPECT_EQ(answer.error(), text);
  }
  EXPECT_TRUE(fs::is_directory(settings / "inside"));
}

// The message that failed is answered whole, though it holds ": " itself.
TEST_F(Status, AnOutermostMessageWithAColonInItIsAnsweredWhole) {
  const fs::path home = root / "data: here";
  nolm::testing::ScopedEnv env("NOLM_HOME", home.c_str());
  store::forget_data_dir_for_tests();
  fs::create_directories(home);
  nolm::testing::write_file(home / "models", "not a folder");
  auto deleted = run(delete_transcription_model("whisper-small"));
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error(), "could not create " + (home / "models").string());
  // A settings file that cannot be read.
  fs::create_directories(home / "settings.json");
  auto selected = run(select_transcription_model(std::nullopt));
  store::forget_data_dir_for_tests();
  ASSERT_FALSE(selected);
  EXPECT_EQ(selected.error(), "could not open " + (home / "settings.json").string());
}

TEST_F(Status, DownloadsShowAsTheyRunAndFail) {
  begin_download_progress(*find_speech_model("whisper-small"));
  begin_download_progress(*find_speech_model("canary-180m-flash"));
  auto status = run(transcription_status());
  ASSERT_EQ(status.downloads.size(), 2u);
  EXPECT_EQ(status.downloads[0].model_id, "canary-180m-flash");
  EXPECT_EQ(status.downloads[1].model_id, "whisper-small");
  auto rows = transcription_answer(status).models;
  EXPECT_EQ(rows[2].downloading, 0u);
  EXPECT_EQ(rows[0].downloading, std::nullopt);
  reset_downloads_for_tests();

  // The command line's download answers at once with the model listed as
  // downloading; the hub knows no such file, so the row then lists it failed.
  peers::HttpsFixture::Answer missing;
  missing.status = 404;
  missing.delay = std::chrono::milliseconds(300);
  const SpeechModel& parakeet = speech_models()[0];
  hub.answer("GET", hub_address(parakeet).substr(hub.url().size()), missing);
  auto answer = request(ModelRequest::Download, "parakeet-unified-en-0.6b");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->models[0].downloading, 0u);
  nolm::testing::eventually(
      [] { return last_download_failure("parakeet-unified-en-0.6b").has_value(); },
      std::chrono::seconds(10));
  answer = request(ModelRequest::List);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->models[0].failed, "download failed with status 404");
  EXPECT_EQ(answer->models[0].downloading, std::nullopt);

  // Cancelling an unknown id answers the status unchanged.
  auto cancelled = request(ModelRequest::CancelDownload, "whisper-tiny");
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(*cancelled, *answer);
  EXPECT_EQ(request(ModelRequest::Download, "pocketsphinx-en-us").error(),
            "PocketSphinx US English ships with the system: install or remove Debian's "
            "pocketsphinx-en-us package");
}

}  // namespace
}  // namespace nolm::transcription
