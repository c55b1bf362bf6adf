/*
 * Lists the speech models on offer and tells where a model lives on disk and whether it is
 * installed. Lookups go through model_source(), which answers with the override of a living
 * ScopedModelSource, else with one default list built on first use. The path and presence checks
 * split on is_system_model: the system's model is a set of files in a fixed directory, a
 * downloaded one a single file under the data directory.
 */
#include "transcription/catalogue.h"

#include <atomic>
#include <cstdlib>
#include <map>
#include <system_error>

#include "runtime/blocking.h"
#include "store/data_dir.h"

namespace nolm::transcription {

namespace {

// The model-hub account that publishes the five GGUF conversions.
constexpr std::string_view kHubAccount = "nolm";

// The arguments follow SpeechModel's field order. `speed` and `accuracy` share a type, so swapping
// them would still compile.
SpeechModel hub_row(std::string id, std::string name, std::string description,
                    std::string_view repo, std::string revision, std::string filename,
                    uint64_t size, std::string sha256, std::string languages, uint8_t speed,
                    uint8_t accuracy) {
  return SpeechModel{std::move(id),
                     std::move(name),
                     std::move(description),
                     std::string(kHubAccount) + "/" + std::string(repo),
                     std::move(revision),
                     std::move(filename),
                     size,
                     std::move(sha256),
                     std::move(languages),
                     speed,
                     accuracy};
}

// Borrowed from the current ScopedModelSource; null means the default list.
std::atomic<const ModelSource*> g_override{nullptr};

}  // namespace

// Reads the environment on each call, but model_source() keeps its first result, so a later change
// of the variable does not reach that list.
ModelSource default_model_source() {
  ModelSource source;
  source.hub = "https://huggingface.co/";
  // The host is a setting: NOLM_MODEL_HUB, when set, names another one.
  if (const char* hub = std::getenv("NOLM_MODEL_HUB"); hub && *hub) {
    source.hub = hub;
    // An empty variable counts as unset. The slash is added so that `hub` ends with one, as the
    // default does.
    if (!source.hub.ends_with('/')) source.hub.push_back('/');
  }
  source.system_model_dir = "/usr/share/pocketsphinx/model/en-us";
  // Revision, file name, size and hash describe one exact file and must change together:
  // model_files_present compares the size to the byte.
  source.models = {
      hub_row("parakeet-unified-en-0.6b", "Parakeet Unified EN 0.6B",
              "Fast and accurate English. The best pick on Apple Silicon and Linux.",
              "parakeet-unified-en-0.6b-gguf", "7e948f21b7bdbac698d3318db9d350f1096f3b6c",
              "parakeet-unified-en-0.6b-Q8_0.gguf", 731357568,
              "4b50b6dd862bf6e346929aaf4f5eaacec003bfa3f56462d6c874b41ef2f38795", "English", 79,
              90),
      hub_row("nemotron-3.5-asr-streaming-0.6b", "Nemotron Streaming 3.5",
              "Fast, and the only one here that handles two languages in one sentence.",
              "nemotron-3.5-asr-streaming-0.6b-gguf", "6d44e540bc31b0de1dbe174a3cea87f53a7f22fb",
              "nemotron-3.5-asr-streaming-0.6b-Q8_0.gguf", 751094240,
              "b94545b313b3223fda7b2857a52681da813935c2127643d1e9ff0c23d988089c", "28 languages",
              84, 82),
      hub_row("canary-180m-flash", "Canary 180M Flash",
              "Tiny and instant. Runs well on any hardware.", "canary-180m-flash-gguf",
              "b147f9dc52b59f0998e410540a84727bd86457fd", "canary-180m-flash-Q8_0.gguf", 218447552,
              "e13c7f5d0952b056a027cfffec13e3a3a134d1608babed24f983568f141e297c",
              "English, German, Spanish, French", 98, 88),
      hub_row("whisper-small", "Whisper Small",
              "Broad language coverage in a small download, with automatic detection.",
              "whisper-small-gguf", "c0214bd34be9296695486f838e0142f900803159",
              "whisper-small-Q8_0.gguf", 269751136,
              "9b9c8811bbcc82a7766f0fb0925614bdacb0923b2cc630daeac17108b655b860", "99 languages",
              78, 80),
      hub_row("whisper-large-v3-turbo", "Whisper Large v3 Turbo",
              "The widest language coverage on offer here, and the slowest.",
              "whisper-large-v3-turbo-gguf", "5eaf945c7978e564bae5b28a5b1639dd93c2bfb1",
              "whisper-large-v3-turbo-Q8_0.gguf", 886381760,
              "b2e30cc286bc9f3aba4db9099fc7403543497c05ce7100d0d83091ddfd25a183", "100 languages",
              35, 88),
      // Decodes in well under real time on one core; accurate on clear
      // speech only, so it scores lowest of all.
      SpeechModel{std::string(kSystemModel), "PocketSphinx US English",
                  "Installed with the system; fast, but rough on natural speech.", "", "", "", 0,
                  "", "English", 90, 30},
  };
  return source;
}

const ModelSource& model_source() {
  if (const ModelSource* source = g_override.load()) return *source;
  // Built once, even with several threads calling, and never deleted, so references into it stay
  // valid during program exit.
  static const ModelSource* fallback = new ModelSource(default_model_source());
  return *fallback;
}

// Stores the address of its own member, so references from model_source() end with this object.
// Nested overrides must end in reverse order, as each restores the one it found.
ScopedModelSource::ScopedModelSource(ModelSource source)
    : previous_(g_override.load()), source_(std::move(source)) {
  g_override.store(&source_);
}
ScopedModelSource::~ScopedModelSource() { g_override.store(previous_); }

const std::vector<SpeechModel>& speech_models() { return model_source().models; }

// Returns a copy, which outlives a change of the override.
std::optional<SpeechModel> find_speech_model(std::string_view id) {
  for (const SpeechModel& model : speech_models()) {
    if (model.id == id) return model;
  }
  return std::nullopt;
}

Result<SpeechModel> speech_model_by_id(std::string_view id) {
  if (auto model = find_speech_model(id)) return *model;
  return std::unexpected("unknown model \"" + std::string(id) + "\"");
}

SpeechModel recommended_speech_model() {
  if (auto model = find_speech_model(kRecommendedModel)) return *model;
  // Needs a list with at least one row; an override without the recommended model gets its first
  // row.
  return speech_models().front();
}

bool is_system_model(const SpeechModel& model) { return model.id == kSystemModel; }

std::string system_model_refusal(const SpeechModel& model) {
  return model.name + " ships with the system: install or remove Debian's " + model.id + " package";
}

asio::awaitable<FaultResult<fs::path>> models_dir() {
  co_return co_await store::data_subdir("models");
}

// Says where the model belongs, not that it is there. The system's model is answered first, so it
// does not depend on the data directory.
asio::awaitable<FaultResult<fs::path>> model_path(const SpeechModel& model) {
  if (is_system_model(model)) co_return model_source().system_model_dir;
  auto dir = co_await models_dir();
  if (!dir) co_return dir;
  // Named after the id, not the hub's file name: canary-180m-flash is stored as
  // canary-180m-flash.gguf, without the "-Q8_0".
  co_return *dir / (model.id + ".gguf");
}

// Touches the disk and may block, so is_model_installed runs it through spawn_blocking.
bool model_files_present(const SpeechModel& model, const fs::path& path) {
  std::error_code ec;
  if (is_system_model(model)) {
    return fs::is_directory(path / "en-us", ec) && fs::is_regular_file(path / "en-us.lm.bin", ec) &&
           fs::is_regular_file(path / "cmudict-en-us.dict", ec);
  }
  // A missing file sets `ec` and a partial one has the wrong size. The hash is not checked here.
  auto size = fs::file_size(path, ec);
  return !ec && size == model.size_bytes;
}

// Any failure, such as no data directory, reads as not installed. `model` is held by reference
// across the waits, so the caller must keep it alive until the answer.
asio::awaitable<bool> is_model_installed(const SpeechModel& model) {
  auto path = co_await model_path(model);
  if (!path) co_return false;
  const fs::path& found = *path;
  auto present = co_await runtime::spawn_blocking(
      [&model, &found] { return model_files_present(model, found); });
  // Tests first that the blocking job gave a result, then what the result was.
  co_return present&&* present;
}

}  // namespace nolm::transcription
