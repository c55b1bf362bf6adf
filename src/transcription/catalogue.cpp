#include "transcription/catalogue.h"

#include <sys/stat.h>

#include <atomic>
#include <map>
#include <system_error>

#include "runtime/blocking.h"
#include "store/data_dir.h"

namespace nolm::transcription {

namespace {

// The model-hub account that publishes the five GGUF conversions.
constexpr std::string_view kHubAccount = "nolm";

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

std::atomic<const ModelSource*> g_override{nullptr};

bool is_digest(std::string_view text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

// The model host's published digests cannot be fetched while building, so
// they come in as a build setting; a row without one is never downloaded.
#ifndef NOLM_SPEECH_MODEL_SHA256
#define NOLM_SPEECH_MODEL_SHA256 ""
#endif

std::map<std::string, std::string> parse_digest_setting(std::string_view setting) {
  std::map<std::string, std::string> out;
  while (!setting.empty()) {
    const size_t comma = setting.find(',');
    std::string_view entry = setting.substr(0, comma);
    setting = comma == std::string_view::npos ? std::string_view() : setting.substr(comma + 1);
    const size_t equals = entry.find('=');
    if (equals == std::string_view::npos) continue;
    std::string_view digest = entry.substr(equals + 1);
    if (!is_digest(digest)) continue;
    out[std::string(entry.substr(0, equals))] = std::string(digest);
  }
  return out;
}

std::string published_sha256(std::string_view id) {
  static const auto* digests =
      new std::map<std::string, std::string>(parse_digest_setting(NOLM_SPEECH_MODEL_SHA256));
  auto it = digests->find(std::string(id));
  return it == digests->end() ? std::string() : it->second;
}

ModelSource default_model_source() {
  ModelSource source;
  source.hub = "https://huggingface.co/";
  source.system_model_dir = "/usr/share/pocketsphinx/model/en-us";
  source.models = {
      hub_row("parakeet-unified-en-0.6b", "Parakeet Unified EN 0.6B",
              "Fast and accurate English. The best pick on Apple Silicon and Linux.",
              "parakeet-unified-en-0.6b-gguf", "7e948f21b7bdbac698d3318db9d350f1096f3b6c",
              "parakeet-unified-en-0.6b-Q8_0.gguf", 731357568,
              published_sha256("parakeet-unified-en-0.6b"), "English", 79, 90),
      hub_row("nemotron-3.5-asr-streaming-0.6b", "Nemotron Streaming 3.5",
              "Fast, and the only one here that handles two languages in one sentence.",
              "nemotron-3.5-asr-streaming-0.6b-gguf", "6d44e540bc31b0de1dbe174a3cea87f53a7f22fb",
              "nemotron-3.5-asr-streaming-0.6b-Q8_0.gguf", 751094240,
              published_sha256("nemotron-3.5-asr-streaming-0.6b"), "28 languages", 84, 82),
      hub_row("canary-180m-flash", "Canary 180M Flash",
              "Tiny and instant. Runs well on any hardware.", "canary-180m-flash-gguf",
              "b147f9dc52b59f0998e410540a84727bd86457fd", "canary-180m-flash-Q8_0.gguf", 218447552,
              published_sha256("canary-180m-flash"), "English, German, Spanish, French", 98, 88),
      hub_row("whisper-small", "Whisper Small",
              "Broad language coverage in a small download, with automatic detection.",
              "whisper-small-gguf", "c0214bd34be9296695486f838e0142f900803159",
              "whisper-small-Q8_0.gguf", 269751136, published_sha256("whisper-small"),
              "99 languages", 78, 80),
      hub_row("whisper-large-v3-turbo", "Whisper Large v3 Turbo",
              "The widest language coverage on offer here, and the slowest.",
              "whisper-large-v3-turbo-gguf", "5eaf945c7978e564bae5b28a5b1639dd93c2bfb1",
              "whisper-large-v3-turbo-Q8_0.gguf", 886381760,
              published_sha256("whisper-large-v3-turbo"), "100 languages", 35, 88),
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
  static const ModelSource* fallback = new ModelSource(default_model_source());
  return *fallback;
}

ScopedModelSource::ScopedModelSource(ModelSource source)
    : previous_(g_override.load()), source_(std::move(source)) {
  g_override.store(&source_);
}
ScopedModelSource::~ScopedModelSource() { g_override.store(previous_); }

const std::vector<SpeechModel>& speech_models() { return model_source().models; }

std::optional<SpeechModel> find_speech_model(std::string_view id) {
  for (const SpeechModel& model : speech_models()) {
    if (model.id == id) return model;
  }
  return std::nullopt;
}

Result<SpeechModel> require_speech_model(std::string_view id) {
  if (auto model = find_speech_model(id)) return *model;
  return std::unexpected("unknown model \"" + std::string(id) + "\"");
}

SpeechModel recommended_speech_model() {
  if (auto model = find_speech_model(kRecommendedModel)) return *model;
  return speech_models().front();
}

bool is_system_model(const SpeechModel& model) { return model.id == kSystemModel; }

std::string system_model_refusal(const SpeechModel& model) {
  return model.name + " ships with the system: install or remove Debian's " + model.id + " package";
}

asio::awaitable<Result<fs::path>> models_dir() {
  auto dir = co_await store::data_subdir("models");
  if (!dir) co_return dir;
  // Model files are the user's own downloads: kept private like the rest.
  ::chmod(dir->c_str(), 0700);
  co_return dir;
}

asio::awaitable<Result<fs::path>> speech_model_path(const SpeechModel& model) {
  if (is_system_model(model)) co_return model_source().system_model_dir;
  auto dir = co_await models_dir();
  if (!dir) co_return dir;
  co_return *dir / (model.id + ".gguf");
}

bool model_files_present(const SpeechModel& model, const fs::path& path) {
  std::error_code ec;
  if (is_system_model(model)) {
    return fs::is_directory(path / "en-us", ec) && fs::is_regular_file(path / "en-us.lm.bin", ec) &&
           fs::is_regular_file(path / "cmudict-en-us.dict", ec);
  }
  auto size = fs::file_size(path, ec);
  return !ec && size == model.size_bytes;
}

asio::awaitable<bool> is_model_installed(const SpeechModel& model) {
  auto path = co_await speech_model_path(model);
  if (!path) co_return false;
  const fs::path& found = *path;
  auto present = co_await runtime::spawn_blocking(
      [&model, &found] { return model_files_present(model, found); });
  co_return present&&* present;
}

}  // namespace nolm::transcription
