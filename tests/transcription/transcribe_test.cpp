// Transcribing a saved recording or an upload with the selected model: the
// outcomes, what is removed afterwards, the usage event, and the reuse of
// a live result.

#include "transcription/transcribe.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "analytics/feature_usage.h"
#include "json/codec.h"
#include "speech_samples.h"
#include "transcription/kit.h"
#include "transcription/recordings.h"
#include "transcription/status.h"
#include "transcription/wav.h"
#include "transcription_fixture.h"

namespace nolm::transcription {
namespace {

namespace o = recording::outcome;

// The same id is selected, given as the model of a live result and expected in the usage event.
constexpr const char* kUploadModelId = "pocketsphinx-en-us";

class Transcribe : public DataDirTest {
 protected:
  // The base class is built first, so `root` already exists when the samples are made. No model is
  // selected here: each test does that itself, which lets one of them run without.
  Transcribe() : hello(spoken(root.path(), "hello world")) {}

  // Returns void because ASSERT_TRUE needs it. A failed assertion leaves only this helper, and the
  // calling test runs on.
  void choose_system_model() {
    auto chosen = run(select_transcription_model(std::string(kUploadModelId)));
    ASSERT_TRUE(chosen) << chosen.error();
  }
  // Each upload gets a folder of its own, so a test can see whether that folder goes along with
  // the file.
  fs::path upload(const std::string& folder, const std::vector<float>& samples) {
    fs::path path = data() / "attachments" / "uploads" / folder / "dictation.wav";
    fs::create_directories(path.parent_path());
    testing::write_file(path, encode_wav(samples));
    return path;
  }
  // Comparing the whole JSON text checks the kind and the shape of its value at once.
  static std::string text(const TranscribeOutcome& outcome) { return json::to_string(outcome); }

  std::vector<float> hello;
};

TEST_F(Transcribe, AnUploadBecomesTextAndGoesWithItsFolderCountedByWhoSentIt) {
  choose_system_model();
  struct Case {
    std::optional<std::string> via;
    // Only the exact "app" counts as remote_app: "App" differs in case and falls to phone, as does
    // no sender at all.
    const char* counted;
  } cases[] = {{std::nullopt, "phone"}, {"app", "remote_app"}, {"App", "phone"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.via.value_or("none"));
    // A fresh capture for each case, so the single event expected below belongs to this case
    // alone.
    analytics::UsageCapture usage;
    fs::path file = upload("0190-" + c.via.value_or("none"), hello);
    auto outcome = run(transcribe_upload(file.string(), c.via));
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(text(*outcome), R"({"kind":"text","value":"hello world"})");
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(fs::exists(file.parent_path())) << "the upload's emptied folder goes too";
    // Removal climbs one level only: the shared uploads folder stays, though it is empty by now.
    EXPECT_TRUE(fs::exists(data() / "attachments" / "uploads"));
    auto events = usage.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "feature_used");
    // Compared as parsed JSON: key order is free, but an extra property fails.
    EXPECT_EQ(
        nlohmann::json::parse(events[0].properties),
        (nlohmann::json{{"feature", "dictation"}, {"model", kUploadModelId}, {"via", c.counted}}));
  }
}

TEST_F(Transcribe, PathsThatAreNoSavedRecordingLeaveTheFile) {
  choose_system_model();
  fs::path uploads = data() / "attachments" / "uploads";
  // The audio is good, so the refusals below come from the path alone.
  std::string wav = encode_wav(hello);
  auto put = [&](const fs::path& path) {
    fs::create_directories(path.parent_path());
    testing::write_file(path, wav);
    return path;
  };
  fs::path direct = put(uploads / "direct.wav");
  fs::path elsewhere = put(root / "elsewhere.wav");
  fs::path folder = uploads / "0190-folder";
  fs::create_directories(folder);
  // In turn: a file lying in uploads without a folder of its own, a file outside the data
  // directory, and a folder where a file is expected.
  for (const fs::path& refused : {direct, elsewhere, folder}) {
    auto outcome = run(transcribe_upload(refused.string(), std::nullopt));
    ASSERT_FALSE(outcome) << refused;
    EXPECT_EQ(outcome.error(), refused.string() + " is not a saved recording");
    EXPECT_TRUE(fs::exists(refused));
  }
}

TEST_F(Transcribe, AFileThatDoesNotDecodeStaysWhereItIs) {
  choose_system_model();
  // 44.1 kHz stereo: read, refused, and left in place, an upload and a
  // recording of this machine alike.
  std::string wav = encode_wav(hello);
  // Writes little-endian, as WAV does: 44100 is 0xAC44 and becomes the bytes 44 AC 00 00.
  const auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) wav[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
  };
  // The channel count sits at 22: 12 bytes of RIFF header, 8 of the format chunk's id and size, 2
  // of format code. The sample rate follows at 24.
  wav[22] = 2;
  put32(24, 44100);
  auto saved = run(recordings_dir());
  ASSERT_TRUE(saved) << saved.error();
  fs::path files[] = {data() / "attachments" / "uploads" / "0190-stereo" / "dictation.wav",
                      *saved / "0190-stereo.wav"};
  for (const fs::path& file : files) {
    SCOPED_TRACE(file);
    fs::create_directories(file.parent_path());
    testing::write_file(file, wav);
    auto outcome = run(transcribe_upload(file.string(), std::nullopt));
    ASSERT_FALSE(outcome);
    // The decoder's message, not "is not a saved recording", shows that both paths were accepted
    // and the file was read.
    EXPECT_EQ(outcome.error(), "not 16kHz mono 16-bit PCM");
    EXPECT_TRUE(fs::exists(file));
  }
}

TEST_F(Transcribe, NoModelShortAudioAndARecordingOfThisMachine) {
  // No model: needsModel without a path, and the upload gone all the same.
  fs::path file = upload("0190-nomodel", hello);
  // Must run before choose_system_model below, while nothing is selected yet.
  auto outcome = run(transcribe_upload(file.string(), std::nullopt));
  ASSERT_TRUE(outcome);
  EXPECT_EQ(text(*outcome), R"({"kind":"needsModel","value":{"audioPath":null}})");
  EXPECT_FALSE(fs::exists(file));

  choose_system_model();
  analytics::UsageCapture usage;
  // One sample short of 4000, a quarter second at 16 kHz. The steady 0.3 keeps the clip from being
  // plain silence.
  file = upload("0190-short", std::vector<float>(3999, 0.3f));
  outcome = run(transcribe_upload(file.string(), std::nullopt));
  ASSERT_TRUE(outcome);
  EXPECT_EQ(text(*outcome), R"({"kind":"empty"})");
  EXPECT_TRUE(usage.events().empty());

  // A saved recording: accepted, removed, and the then empty folder with it.
  auto saved = run(save_recording(hello));
  ASSERT_TRUE(saved);
  outcome = run(transcribe_upload(saved->string(), std::nullopt));
  ASSERT_TRUE(outcome);
  EXPECT_EQ(text(*outcome), R"({"kind":"text","value":"hello world"})");
  EXPECT_FALSE(fs::exists(saved->parent_path()));
}

TEST_F(Transcribe, ALiveResultIsUsedOnlyForTheSelectedModelAndFailuresKeepTheFile) {
  choose_system_model();
  auto saved = run(save_recording(hello));
  ASSERT_TRUE(saved);
  // Taken as a baseline, since the checks below look at the difference and not at an absolute
  // count.
  const uint64_t runs = kit::run_count();
  // The live text differs from what the samples say, so the outcome shows which of the two was
  // used.
  auto outcome = run(transcribe_samples(
      hello, saved->string(),
      EarlierResult{std::string("from the stream"), std::string(kUploadModelId)}, "app"));
  EXPECT_EQ(text(outcome), R"({"kind":"text","value":"from the stream"})");
  EXPECT_EQ(kit::run_count(), runs);
  EXPECT_FALSE(fs::exists(*saved)) << "transcribed: removed";

  // The live result names another model than the selected one, so it is dropped and the samples
  // are transcribed, which adds one run. With no path there is no file to remove.
  outcome = run(transcribe_samples(hello, std::nullopt,
                                   EarlierResult{std::string("stale"), "whisper-small"}, "app"));
  EXPECT_EQ(text(outcome), R"({"kind":"text","value":"hello world"})");
  EXPECT_EQ(kit::run_count(), runs + 1);

  saved = run(save_recording(hello));
  ASSERT_TRUE(saved);
  // A live failure of the selected model is the outcome itself, although these samples transcribed
  // well just above.
  outcome = run(
      transcribe_samples(hello, saved->string(),
                         EarlierResult{std::unexpected(std::string("transcription failed: boom")),
                                       std::string(kUploadModelId)},
                         "app"));
  // The path is spliced in unescaped, so this holds only while it has no character that JSON
  // escapes.
  EXPECT_EQ(text(outcome), R"({"kind":"failed","value":{"message":"transcription failed: boom",)"
                           R"("audioPath":")" +
                               saved->string() + R"("}})");
  EXPECT_TRUE(fs::exists(*saved)) << "kept to be tried again";
}

}  // namespace
}  // namespace nolm::transcription
