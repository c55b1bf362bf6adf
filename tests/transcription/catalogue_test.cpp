// The catalogue's rows and lookups, and when a model counts as installed.

#include "transcription/catalogue.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "json/codec.h"
#include "transcription_fixture.h"

namespace nolm::transcription {
namespace {

using Catalogue = DataDirTest;

TEST_F(Catalogue, SixRowsInOrderWithTheSystemModelLast) {
  std::vector<std::string> ids;
  // Comparing the ids as one list catches a missing, an added and a swapped row alike. The index 2
  // used further down relies on this order.
  for (const auto& model : speech_models()) ids.push_back(model.id);
  EXPECT_EQ(
      ids, (std::vector<std::string>{"parakeet-unified-en-0.6b", "nemotron-3.5-asr-streaming-0.6b",
                                     "canary-180m-flash", "whisper-small", "whisper-large-v3-turbo",
                                     "pocketsphinx-en-us"}));
  // The recommendation is the last row, not the first, so it names a model that needs no download.
  EXPECT_EQ(recommended_speech_model().id, "pocketsphinx-en-us");
  // The whole row is compared as text, which pins the key names and their order too, such as
  // size_bytes written as "sizeBytes".
  EXPECT_EQ(json::to_string(speech_models()[2]),
            R"({"id":"canary-180m-flash","name":"Canary 180M Flash",)"
            R"("description":"Tiny and instant. Runs well on any hardware.",)"
            R"("repo":"nolm/canary-180m-flash-gguf",)"
            R"("revision":"b147f9dc52b59f0998e410540a84727bd86457fd",)"
            R"("filename":"canary-180m-flash-Q8_0.gguf","sizeBytes":218447552,)"
            R"("sha256":"e13c7f5d0952b056a027cfffec13e3a3a134d1608babed24f983568f141e297c",)"
            R"("languages":"English, German, Spanish, French","speed":98,"accuracy":88})");
  const SpeechModel& system = speech_models().back();
  EXPECT_TRUE(is_system_model(system));
  EXPECT_EQ(system.name, "PocketSphinx US English");
  EXPECT_TRUE(system.repo.empty() && system.revision.empty() && system.filename.empty() &&
              system.sha256.empty() && system.size_bytes == 0);
  // Every hub row carries its published digest, so each can be downloaded
  // and checked.
  const std::map<std::string, std::string> digests = {
      {"parakeet-unified-en-0.6b",
       "4b50b6dd862bf6e346929aaf4f5eaacec003bfa3f56462d6c874b41ef2f38795"},
      {"nemotron-3.5-asr-streaming-0.6b",
       "b94545b313b3223fda7b2857a52681da813935c2127643d1e9ff0c23d988089c"},
      {"canary-180m-flash", "e13c7f5d0952b056a027cfffec13e3a3a134d1608babed24f983568f141e297c"},
      {"whisper-small", "9b9c8811bbcc82a7766f0fb0925614bdacb0923b2cc630daeac17108b655b860"},
      {"whisper-large-v3-turbo",
       "b2e30cc286bc9f3aba4db9099fc7403543497c05ce7100d0d83091ddfd25a183"}};
  for (const auto& model : speech_models()) {
    // The system row has no digest to look up, and at() throws for an id that is not in the map. A
    // new hub row therefore fails here until its digest is added above.
    if (is_system_model(model)) continue;
    EXPECT_EQ(model.sha256, digests.at(model.id)) << model.id;
    // Only the length is checked for each hub row. The text of a revision is pinned for the third
    // row alone, in the JSON above.
    EXPECT_EQ(model.revision.size(), 40u) << model.id;
  }
}

TEST_F(Catalogue, LookupsMatchExactly) {
  EXPECT_TRUE(find_speech_model("canary-180m-flash"));
  // Ids are compared byte for byte: neither a capital letter nor a leading space is forgiven.
  EXPECT_FALSE(find_speech_model("Canary-180m-flash"));
  EXPECT_FALSE(find_speech_model(" canary-180m-flash"));
  EXPECT_EQ(speech_model_by_id("whisper-tiny").error(), "unknown model \"whisper-tiny\"");
  EXPECT_EQ(system_model_refusal(*find_speech_model("pocketsphinx-en-us")),
            "PocketSphinx US English ships with the system: install or remove Debian's "
            "pocketsphinx-en-us package");
}

TEST_F(Catalogue, InstalledOnlyAtTheExactSizeUnderItsOwnName) {
  SpeechModel canary = *find_speech_model("canary-180m-flash");
  // The file is named after the id plus ".gguf", not after the row's filename. Once the path has
  // been asked for, the folder exists and is open to its owner alone.
  auto path = run(model_path(canary));
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, models() / "canary-180m-flash.gguf");
  struct stat st {};
  ASSERT_EQ(::stat(models().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The size is right but the name is the hub's, so the model does not count as installed.
  sized_file(models() / "canary-180m-flash-Q8_0.gguf", canary.size_bytes);
  EXPECT_FALSE(run(is_model_installed(canary)));
  // One byte less, 218447551, and one byte more, 218447553, are both refused. The exact size is
  // enough, since the digest is not consulted for this answer.
  sized_file(*path, canary.size_bytes - 1);
  EXPECT_FALSE(run(is_model_installed(canary)));
  sized_file(*path, canary.size_bytes + 1);
  EXPECT_FALSE(run(is_model_installed(canary)));
  sized_file(*path, canary.size_bytes);
  EXPECT_TRUE(run(is_model_installed(canary)));
}

TEST_F(Catalogue, TheSystemModelIsItsFolderWithItsThreeParts) {
  ModelSource source = default_model_source();
  source.system_model_dir = system_model();
  ScopedModelSource scoped(source);
  SpeechModel system = *find_speech_model("pocketsphinx-en-us");
  // For the system model the path is the folder itself, with no file name added.
  EXPECT_EQ(*run(model_path(system)), source.system_model_dir);
  EXPECT_TRUE(run(is_model_installed(system)));
  for (const char* part : {"en-us", "en-us.lm.bin", "cmudict-en-us.dict"}) {
    fs::path moved = root / "moved";
    // One part is taken away at a time and put back afterwards. Without the return, the later
    // rounds would fail for the earlier part and prove nothing about their own.
    fs::rename(source.system_model_dir / part, moved);
    EXPECT_FALSE(run(is_model_installed(system))) << part;
    fs::rename(moved, source.system_model_dir / part);
  }
}

TEST_F(Catalogue, NotInstalledWithoutAnErrorWhenTheFolderCannotBeMade) {
  // A plain file in this place keeps the folder below it from being made. The path lookup then
  // fails, while the installed check simply answers no.
  testing::write_file(data(), "a file where the data directory should be");
  SpeechModel canary = *find_speech_model("canary-180m-flash");
  EXPECT_FALSE(run(model_path(canary)));
  EXPECT_FALSE(run(is_model_installed(canary)));
}

}  // namespace
}  // namespace nolm::transcription
