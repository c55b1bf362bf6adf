// The page's dictation commands on this machine: the status, the three
// settings, the model's choice, removal and download, and the recorder.
#include <gtest/gtest.h>

#include "desktop/table_call.h"
#include "events/event_sink.h"
#include "transcription/catalogue.h"

namespace nolm::desktop_commands::table_testing {
namespace {

class DictationCommands : public TableHome {
 protected:
  fs::path models() const { return data() / "models"; }
  fs::path settings_file() const { return data() / "settings.json"; }

  // A file of `size` bytes that takes no room.
  static void sized_file(const fs::path& path, std::uintmax_t size) {
    // resize_file needs an existing file, so an empty one is written first and then grown. The
    // added length reads as zeros, which lets a model of 269751136 bytes be laid down without
    // writing them.
    fs::create_directories(path.parent_path());
    testing::write_file(path, "");
    fs::resize_file(path, size);
  }

  json status() {
    // EXPECT, since gtest's ASSERT macros return void and cannot stand in a function that returns
    // a value.
    Answered got = table_call("transcription_status");
    EXPECT_TRUE(got.ok) << got;
    return got.value;
  }
  // The five hub rows that count as installed (the system's own model is
  // there or not as Debian put it).
  std::vector<std::string> hub_installed() {
    std::vector<std::string> out;
    // Kept in a named value: looping straight over status()["installed"] could leave the loop with
    // a reference into a destroyed temporary.
    const json now = status();
    for (const auto& id : now["installed"])
      if (id != "pocketsphinx-en-us") out.push_back(id);
    return out;
  }
};

TEST_F(DictationCommands, AFreshMachineListsTheCatalogueWithNothingChosen) {
  json got = status();
  std::vector<std::string> ids;
  for (const auto& row : got["models"]) ids.push_back(row["id"]);
  // Vectors compare by position, so a changed order fails here as well as a missing or extra row.
  EXPECT_EQ(
      ids, (std::vector<std::string>{"parakeet-unified-en-0.6b", "nemotron-3.5-asr-streaming-0.6b",
                                     "canary-180m-flash", "whisper-small", "whisper-large-v3-turbo",
                                     "pocketsphinx-en-us"}));
  EXPECT_EQ(got["recommended"], "pocketsphinx-en-us");
  EXPECT_EQ(got["selectedModel"], nullptr);
  EXPECT_EQ(got["selectedDevice"], nullptr);
  EXPECT_EQ(got["transcribeOn"], nullptr);
  EXPECT_EQ(got["muteWhileRecording"], true);
  // Ready follows the chosen model: with none chosen it is false even where the system's own model
  // is installed.
  EXPECT_EQ(got["ready"], false);
  EXPECT_EQ(got["unsupported"], nullptr);
  EXPECT_EQ(got["downloads"], json::array());
  EXPECT_TRUE(hub_installed().empty());
}

TEST_F(DictationCommands, OnlyTheExactSizeUnderTheIdsNameIsInstalledAndReady) {
  // Two near misses: the right name one byte short, then the right size under a longer name.
  sized_file(models() / "whisper-small.gguf", 269751136 - 1);
  sized_file(models() / "whisper-small-Q8_0.gguf", 269751136);
  EXPECT_TRUE(hub_installed().empty());
  sized_file(models() / "whisper-small.gguf", 269751136);
  // The Q8_0 file is still there at the full size and adds no row.
  EXPECT_EQ(hub_installed(), std::vector<std::string>{"whisper-small"});

  EXPECT_EQ(table_call("select_transcription_model", {{"modelId", "whisper-small"}}), ok());
  EXPECT_EQ(status()["ready"], true);
  // Removed behind the commands' back, the file takes readiness with it but the choice stays;
  // delete_transcription_model clears both.
  fs::remove(models() / "whisper-small.gguf");
  json after = status();
  EXPECT_EQ(after["ready"], false);
  EXPECT_EQ(after["selectedModel"], "whisper-small");
}

TEST_F(DictationCommands, TheSettingsCommandsStoreOneKeyEach) {
  ASSERT_FALSE(fs::exists(settings_file()));
  EXPECT_EQ(table_call("set_transcription_mute", {{"mute", false}}), ok());
  ASSERT_TRUE(fs::exists(settings_file()));
  EXPECT_EQ(json::parse(file_text(settings_file()))["transcription"]["muteWhileRecording"], false);
  EXPECT_EQ(status()["muteWhileRecording"], false);

  // A device name is stored without asking whether such a microphone exists; a model id, below,
  // must be in the catalogue.
  EXPECT_EQ(table_call("select_transcription_device", {{"device", "No Such Mic"}}), ok());
  EXPECT_EQ(status()["selectedDevice"], "No Such Mic");
  EXPECT_EQ(table_call("select_transcription_device", {{"device", nullptr}}), ok());
  EXPECT_EQ(status()["selectedDevice"], nullptr);

  EXPECT_EQ(table_call("select_transcription_model", {{"modelId", "canary-180m-flash"}}), ok());
  // One id that is not in the catalogue and one that differs only in its capital: ids match
  // exactly, and a refusal leaves the earlier choice standing.
  for (const char* id : {"whisper-tiny", "Whisper-small"}) {
    EXPECT_EQ(table_call("select_transcription_model", {{"modelId", id}}),
              err("unknown model \"" + std::string(id) + "\""));
  }
  EXPECT_EQ(status()["selectedModel"], "canary-180m-flash");
  // Leaving modelId out is a valid call that clears the choice.
  EXPECT_EQ(table_call("select_transcription_model", json::object()), ok());
  EXPECT_EQ(status()["selectedModel"], nullptr);

  // "local" and none both mean this machine.
  struct Case {
    json args;
    json stored;
  };
  // The cases share one settings file and run in order: "studio" is stored before "local" and
  // "box-2" before the empty arguments, so each of those nulls shows a stored server being
  // cleared.
  const Case cases[] = {{{{"server", "studio"}}, "studio"},
                        {{{"server", "local"}}, nullptr},
                        {{{"server", "box-2"}}, "box-2"},
                        {json::object(), nullptr},
                        {{{"server", nullptr}}, nullptr}};
  for (const auto& c : cases) {
    EXPECT_EQ(table_call("set_transcribe_on", c.args), ok()) << c.args;
    EXPECT_EQ(status()["transcribeOn"], c.stored) << c.args;
    // The settings record writes no server as null.
    EXPECT_EQ(json::parse(file_text(settings_file()))["transcription"].value("server", json()),
              c.stored)
        << c.args;
  }

  // A string is no boolean and is refused. The false stored at the start must survive; a fall back
  // to the default would read true.
  EXPECT_EQ(table_call("set_transcription_mute", {{"mute", "no"}}).ok, false);
  EXPECT_EQ(status()["muteWhileRecording"], false);
}

// A broken settings file stops no choice: each is made on the defaults and
// what the file held is kept beside it.
TEST_F(DictationCommands, ABrokenSettingsFileIsKeptBesideAndTheChoiceMade) {
  fs::create_directories(data());
  // Cut off inside the word false, so it does not parse. The default is true, so the check at the
  // end can tell the defaults from a value salvaged out of this text.
  const std::string broken = "{\"transcription\": {\"muteWhileRecording\": fals";
  const fs::path copy = data() / "settings.json.damaged";
  // The mute command must not come last: the final check reads mute as true, which holds only if
  // the last round left that setting alone.
  for (const auto& [name, args] :
       std::vector<std::pair<std::string, json>>{{"set_transcription_mute", {{"mute", false}}},
                                                 {"set_transcribe_on", {{"server", "a"}}},
                                                 {"select_transcription_device", {{"device", "m"}}},
                                                 {"select_transcription_model", json::object()}}) {
    testing::write_file(settings_file(), broken);
    // Without this, a copy left by the round before, holding the same text, would pass for this
    // round's. Removing a missing file is no error, so the first round is fine too.
    fs::remove(copy);
    EXPECT_EQ(table_call(name, args), ok()) << name;
    // With exceptions off, a failed parse gives a discarded value that is not an object, so the
    // test reports the command's name instead of throwing.
    EXPECT_TRUE(json::parse(file_text(settings_file()), nullptr, false).is_object()) << name;
    EXPECT_EQ(file_text(copy), broken) << name;
  }
  EXPECT_EQ(status()["muteWhileRecording"], true) << "the last choice started from the defaults";
}

TEST_F(DictationCommands, DeletingClearsItsOwnChoiceAndAMissingFileIsNoError) {
  sized_file(models() / "canary-180m-flash.gguf", 218447552);
  EXPECT_EQ(table_call("select_transcription_model", {{"modelId", "canary-180m-flash"}}), ok());
  // This model has no file and is not the chosen one: the call succeeds and the other model's
  // choice stays.
  EXPECT_EQ(table_call("delete_transcription_model", {{"modelId", "whisper-small"}}), ok());
  EXPECT_EQ(status()["selectedModel"], "canary-180m-flash");
  EXPECT_EQ(table_call("delete_transcription_model", {{"modelId", "canary-180m-flash"}}), ok());
  EXPECT_FALSE(fs::exists(models() / "canary-180m-flash.gguf"));
  EXPECT_EQ(status()["selectedModel"], nullptr);
  // Now neither file nor choice is left, and the answer is still ok; only an id outside the
  // catalogue is an error.
  EXPECT_EQ(table_call("delete_transcription_model", {{"modelId", "canary-180m-flash"}}), ok());
  EXPECT_EQ(table_call("delete_transcription_model", {{"modelId", "Canary-180m-flash"}}),
            err("unknown model \"Canary-180m-flash\""));
}

TEST_F(DictationCommands, ADownloadWithoutAPublishedDigestIsRefusedAndWritesNothing) {
  // A row whose digest is not known; every row of the catalogue has one.
  transcription::ModelSource source = transcription::model_source();
  for (auto& model : source.models) {
    if (model.id == "canary-180m-flash") model.sha256.clear();
  }
  transcription::ScopedModelSource scoped(std::move(source));
  // Set up before the calls, so a progress event from any of them would be in its list.
  events::EventCapture capture;
  // Cancelling with nothing under way is ok, and the id is not checked against the catalogue as
  // the download's is.
  EXPECT_EQ(table_call("cancel_transcription_download", {{"modelId", "anything"}}), ok());
  EXPECT_EQ(table_call("download_transcription_model", {{"modelId", "canary-180m-flash"}}),
            err("the model's checksum is not known in this build"));
  EXPECT_EQ(table_call("download_transcription_model", {{"modelId", "nope"}}),
            err("unknown model \"nope\""));
  for (const auto& e : capture.events()) EXPECT_NE(e.name, "transcription_download_progress");
  // Neither the partial file nor the finished one may appear: the refusal comes before anything is
  // written.
  EXPECT_FALSE(fs::exists(models() / "canary-180m-flash.part"));
  EXPECT_FALSE(fs::exists(models() / "canary-180m-flash.gguf"));
  EXPECT_FALSE(fs::exists(settings_file()));
  EXPECT_EQ(status()["downloads"], json::array());
}

// The recorder's bodies with nothing recording and no model chosen.
TEST_F(DictationCommands, TheRecorderAnswersWhileNothingRecords) {
  EXPECT_EQ(table_call("transcription_level"), ok(0.0));
  EXPECT_EQ(table_call("cancel_transcription"), ok());
  // A missing model is an ok answer with a kind, not an error. No recording begins, so the stop
  // below has nothing to transcribe and answers empty.
  EXPECT_EQ(table_call("start_transcription"), ok(json{{"kind", "needsModel"}}))
      << "not ready: the page asks for a model";
  EXPECT_EQ(table_call("stop_transcription"), ok(json{{"kind", "empty"}}));
  const std::string missing = (home() / "a.wav").string();
  auto retried = table_call("retry_transcription", {{"path", missing}});
  EXPECT_FALSE(retried.ok);
  // Only the start of the message is fixed: it must name the path, and the reason after it is left
  // open.
  EXPECT_TRUE(retried.value.get<std::string>().starts_with(missing)) << retried.value.dump();
  // The path is required, unlike the modelId of a model choice.
  EXPECT_EQ(table_call("retry_transcription").ok, false);
}

}  // namespace
}  // namespace nolm::desktop_commands::table_testing
