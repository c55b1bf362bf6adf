#pragma once
// The speech models this build knows by heart, where each one's files live
// and when it counts as installed. The five downloadable rows are GGUF files
// in the data directory's "models" folder; the last row is the PocketSphinx
// model Debian installs, which the engine here can actually run.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/fault.h"
#include "base/result.h"
#include "recording/transcription.h"

namespace nolm::transcription {

namespace fs = std::filesystem;
namespace asio = boost::asio;

using SpeechModel = recording::SpeechModelInfo;

inline constexpr std::string_view kSystemModel = "pocketsphinx-en-us";
// The one model this build's speech kit runs: it loads no GGUF file, so the
// downloadable rows cannot transcribe here.
inline constexpr std::string_view kRecommendedModel = kSystemModel;

// What the catalogue is and where its files come from; tests swap it.
struct ModelSource {
  std::vector<SpeechModel> models;
  std::string hub;            // the model hub's HTTPS base, its own "/" at the end
  fs::path system_model_dir;  // the folder of Debian's pocketsphinx-en-us
};
ModelSource default_model_source();
const ModelSource& model_source();

// Puts `source` in place for its life (tests; not while downloads run).
class ScopedModelSource {
 public:
  explicit ScopedModelSource(ModelSource source);
  ~ScopedModelSource();
  ScopedModelSource(const ScopedModelSource&) = delete;
  ScopedModelSource& operator=(const ScopedModelSource&) = delete;

 private:
  const ModelSource* previous_;
  ModelSource source_;
};

// "the model's checksum is not known in this build".
inline constexpr std::string_view kNoChecksum = "the model's checksum is not known in this build";

const std::vector<SpeechModel>& speech_models();
// Exact match: no case folding, no trimming.
std::optional<SpeechModel> find_speech_model(std::string_view id);
// "unknown model \"{}\"".
Result<SpeechModel> speech_model_by_id(std::string_view id);
SpeechModel recommended_speech_model();

// The row that ships with the system rather than being downloaded.
bool is_system_model(const SpeechModel& model);
// "PocketSphinx US English ships with the system: …".
std::string system_model_refusal(const SpeechModel& model);

// The private "models" folder (0700), created when missing.
asio::awaitable<FaultResult<fs::path>> models_dir();
// "{id}.gguf" in the models folder; the system model's folder for its row.
asio::awaitable<FaultResult<fs::path>> model_path(const SpeechModel& model);
// The file at exactly its published size, or the system model's folder with
// its three parts; any failure answers false.
asio::awaitable<bool> is_model_installed(const SpeechModel& model);
// The same test on a known path, blocking.
bool model_files_present(const SpeechModel& model, const fs::path& path);

}  // namespace nolm::transcription
