/*
 * Turns speech samples into one outcome: model needed, failure, empty or text. A dictation enters
 * with its samples in hand. An upload is loaded from its file first and then takes the same path
 * without an audio path, so removing its file is left to the upload code.
 */
#include "transcription/transcribe.h"

#include <nlohmann/json.hpp>

#include "analytics/feature_usage.h"
#include "runtime/blocking.h"
#include "transcription/engine.h"
#include "transcription/recordings.h"
#include "transcription/status.h"

namespace nolm::transcription {

namespace o = recording::outcome;

asio::awaitable<TranscribeOutcome> transcribe_samples(std::vector<float> samples,
                                                      std::optional<std::string> audio_path,
                                                      std::optional<EarlierResult> earlier,
                                                      std::string via) {
  std::optional<SpeechModel> model = co_await selected_installed_model();
  if (!model) co_return o::NeedsModel{audio_path};
  Result<std::string> text;
  // An earlier result counts only if the selected model made it; otherwise the samples are
  // transcribed now. An earlier error is taken over as well and becomes the failed outcome without
  // a second run.
  if (earlier && earlier->model_id == model->id) {
    text = std::move(earlier->text);
  } else {
    text = co_await transcribe_model(*model, std::move(samples));
  }
  if (!text) co_return o::Failed{text.error(), audio_path};
  // The recording goes even when the text is empty. The two returns above keep it and hand its
  // path back in the outcome.
  if (audio_path) co_await discard_recording(fs::path(*audio_path));
  if (text->empty()) co_return o::Empty{};
  analytics::track_event("feature_used",
                         {{"feature", "dictation"}, {"model", model->id}, {"via", via}});
  co_return o::Text{std::move(*text)};
}

asio::awaitable<Result<TranscribeOutcome>> transcribe_upload(std::string path,
                                                             std::optional<std::string> via) {
  auto discard = [&]() -> asio::awaitable<void> {
    co_await discard_recording(fs::path(path));
    // Only an emptied folder goes: an upload's own.
    auto remove_folder = [folder = fs::path(path).parent_path()] {
      // A folder that still holds files is not removed, and the error code absorbs that refusal.
      std::error_code ec;
      fs::remove(folder, ec);
    };
    co_await runtime::spawn_blocking(std::move(remove_folder));
  };
  // A file that could not be loaded stays where it is.
  auto samples_or = co_await load_recording(path);
  auto samples = CO_TRY(std::move(samples_or));
  std::string counted = via && *via == "app" ? "remote_app" : "phone";
  TranscribeOutcome outcome =
      co_await transcribe_samples(std::move(samples), std::nullopt, std::nullopt, counted);
  co_await discard();
  co_return outcome;
}

}  // namespace nolm::transcription
