/*
 * Reports the state of speech recognition and carries out model requests from clients. Each
 * request that succeeds, whatever it changed, ends in the same answer, built from a fresh status,
 * so the caller sees the result of its own request. The chosen model lives in the settings, while
 * whether it is installed is checked anew each time, so a choice can exist without being ready.
 * Selecting and deleting both unload the model in memory before they change the settings or the
 * file.
 */
#include "transcription/status.h"

#include <nlohmann/json.hpp>

#include "events/event_sink.h"
#include "runtime/background.h"
#include "runtime/blocking.h"
#include "settings/settings.h"
#include "transcription/devices.h"
#include "transcription/download.h"
#include "transcription/engine.h"

namespace nolm::transcription {

namespace {

// Built outside a coroutine: g++ 12 frees a capturing lambda twice when it
// is a temporary inside a co_await expression.
asio::awaitable<FaultResult<settings::AppSettings>> set_model(std::optional<std::string> model_id) {
  return settings::update_settings(
      [model_id](settings::AppSettings& s) { s.transcription.model = model_id; });
}
// The comparison is made inside the update, on the settings being changed, so deleting one model
// leaves the choice of another alone.
asio::awaitable<FaultResult<settings::AppSettings>> unselect(std::string model_id) {
  return settings::update_settings([model_id](settings::AppSettings& s) {
    if (s.transcription.model == model_id) s.transcription.model.reset();
  });
}

// A failed update answers what failed, without its causes.
Result<> outermost(const FaultResult<settings::AppSettings>& done) {
  if (!done) return std::unexpected(done.error().own);
  return {};
}

// The chosen model's row when it is in the catalogue and installed.
asio::awaitable<std::optional<SpeechModel>> installed_choice(std::optional<std::string> model_id) {
  if (!model_id) co_return std::nullopt;
  // An id that has left the catalogue counts as no choice, not as an error.
  auto model = find_speech_model(*model_id);
  if (!model || !co_await is_model_installed(*model)) co_return std::nullopt;
  co_return model;
}

}  // namespace

asio::awaitable<std::optional<SpeechModel>> selected_installed_model() {
  settings::AppSettings current = co_await settings::load_settings();
  co_return co_await installed_choice(current.transcription.model);
}

asio::awaitable<recording::TranscriptionStatus> transcription_status() {
  settings::AppSettings current = co_await settings::load_settings();
  auto listed = co_await runtime::spawn_blocking([] { return list_input_devices(); });
  recording::TranscriptionStatus status;
  // Both the blocking call and the listing can fail; either way the status goes out without
  // devices instead of failing.
  if (listed && *listed) status.devices = std::move(**listed);
  status.models = speech_models();
  for (const SpeechModel& model : status.models) {
    if (co_await is_model_installed(model)) status.installed.push_back(model.id);
  }
  // True only for a choice that is in the catalogue and installed, so selected_model can be set
  // while ready is false.
  status.ready = (co_await selected_installed_model()).has_value();
  status.recommended = std::string(kRecommendedModel);
  status.downloads = download_progress_snapshot();
  status.selected_model = current.transcription.model;
  status.selected_device = current.transcription.device;
  status.mute_while_recording = current.transcription.muteWhileRecording;
  status.transcribe_on = current.transcription.server;
  co_return status;
}

// None clears the choice. An unknown id is refused before anything is unloaded. Whether the model
// is installed is not asked here; the request handler does that before calling.
asio::awaitable<Result<>> select_transcription_model(std::optional<std::string> model_id) {
  if (model_id) {
    if (auto known = speech_model_by_id(*model_id); !known)
      co_return std::unexpected(known.error());
  }
  co_await unload_speech_model();
  co_return outermost(co_await set_model(std::move(model_id)));
}

asio::awaitable<Result<>> delete_transcription_model(std::string model_id) {
  auto model = CO_TRY(speech_model_by_id(model_id));
  // System models are refused before the unload, so a refused delete leaves the loaded model in
  // place.
  if (is_system_model(model)) co_return std::unexpected(system_model_refusal(model));
  co_await unload_speech_model();
  auto path_or = co_await model_path(model);
  if (!path_or) co_return std::unexpected(path_or.error().own);
  const fs::path& file = *path_or;
  auto removed = co_await runtime::spawn_blocking([&file] {
    std::error_code ec;
    fs::remove(file, ec);
    // remove reports a file that is already gone without an error, so deleting a model that was
    // never downloaded succeeds and still clears the choice.
    return !ec;
  });
  if (!removed || !*removed) co_return std::unexpected("could not delete the model");
  // The choice is cleared last, after the file is gone, so a failed removal leaves the selection
  // as it was.
  co_return outermost(co_await unselect(std::move(model_id)));
}

protocol::response::Transcription transcription_answer(
    const recording::TranscriptionStatus& status) {
  protocol::response::Transcription answer;
  for (const SpeechModel& model : status.models) {
    protocol::TranscriptionModelSummary row;
    row.id = model.id;
    row.name = model.name;
    row.size_bytes = model.size_bytes;
    row.languages = model.languages;
    row.installed = std::find(status.installed.begin(), status.installed.end(), model.id) !=
                    status.installed.end();
    // With no model chosen the optional is empty and equals no id, so no row is marked.
    row.selected = status.selected_model == model.id;
    row.recommended = status.recommended == model.id;
    for (const auto& progress : status.downloads) {
      // Left unset when no download matches, which tells a model at rest from one that has
      // received 0 bytes so far.
      if (progress.model_id == model.id) row.downloading = progress.received;
    }
    row.failed = last_download_failure(model.id);
    answer.models.push_back(std::move(row));
  }
  answer.unsupported = status.unsupported;
  return answer;
}

asio::awaitable<Result<protocol::response::Transcription>> handle_transcription_request(
    ModelRequest request, std::string model_id, events::EventSink& sink) {
  switch (request) {
    case ModelRequest::List:
      break;
    case ModelRequest::Download: {
      auto model = CO_TRY(speech_model_by_id(model_id));
      if (is_system_model(model)) co_return std::unexpected(system_model_refusal(model));
      // Asking for an installed model is not an error: nothing starts and the plain status is
      // answered.
      if (!co_await is_model_installed(model)) {
        // Progress is entered before the task is spawned, so the answer below does not depend on
        // whether the task has begun to run.
        begin_download_progress(model);
        runtime::spawn_background(run_speech_model_download(sink, model));
      }
      break;
    }
    case ModelRequest::CancelDownload:
      // Only raises the flag; the answer does not wait for the download to stop, so it may still
      // list it.
      set_download_cancelled(model_id, true);
      break;
    case ModelRequest::Delete: {
      // A failure returns from here, so the change event goes out only after a delete that worked.
      CO_TRY_VOID(co_await delete_transcription_model(model_id));
      sink.emit("transcription_changed", nullptr);
      break;
    }
    case ModelRequest::Select: {
      auto model = CO_TRY(speech_model_by_id(model_id));
      // Checked before selecting, so a refusal leaves both the loaded model and the earlier choice
      // untouched.
      if (!co_await is_model_installed(model)) {
        co_return std::unexpected(model.name +
                                  " is not downloaded here. Run `nolm transcription download " +
                                  model.id + "` first.");
      }
      CO_TRY_VOID(co_await select_transcription_model(model_id));
      sink.emit("transcription_changed", nullptr);
      break;
    }
  }
  co_return transcription_answer(co_await transcription_status());
}

}  // namespace nolm::transcription
