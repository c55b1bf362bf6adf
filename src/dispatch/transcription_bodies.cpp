/*
 * Connects the speech-model command names to small coroutine bodies that forward to the
 * transcription module and hand its answer back unchanged. The bodies take their arguments by
 * value, so the strings live in the coroutine frame across suspension and can be moved onward. The
 * table of rows is the one piece of state, and it is constant.
 */
#include "dispatch/transcription_bodies.h"

#include "dispatch/common_args.h"
#include "dispatch/rows.h"
#include "dispatch/transcription_args.h"
#include "events/event_sink.h"
#include "transcription/download.h"
#include "transcription/status.h"
#include "transcription/transcribe.h"

namespace nolm::dispatch {

namespace {

asio::awaitable<recording::TranscriptionStatus> status_body(EmptyArgs) {
  co_return co_await transcription::transcription_status();
}
asio::awaitable<Result<>> select_body(SelectTranscriptionModelArgs a) {
  co_return co_await transcription::select_transcription_model(std::move(a.model_id));
}
asio::awaitable<Result<>> delete_body(ModelIdArgs a) {
  co_return co_await transcription::delete_transcription_model(std::move(a.model_id));
}
// The sink is held by reference across the whole download, so it must outlive this coroutine.
asio::awaitable<Result<>> download_body(ModelIdArgs a, events::EventSink& sink) {
  co_return co_await transcription::download_speech_model(sink, std::move(a.model_id));
}
asio::awaitable<Result<recording::TranscribeOutcome>> upload_body(TranscribeUploadArgs a) {
  co_return co_await transcription::transcribe_upload(std::move(a.path), std::move(a.via));
}
// Sets the model's cancel flag without awaiting anything, so completion does not mean the download
// has stopped.
asio::awaitable<void> cancel_body(ModelIdArgs a) {
  transcription::set_download_cancelled(a.model_id, true);
  co_return;
}

}  // namespace

std::span<const Row> transcription_rows() {
  // Static because the returned span merely points at the array.
  static const Row rows[] = {
      {"transcription_status", status_body},
      {"select_transcription_model", select_body},
      {"delete_transcription_model", delete_body},
      {"download_transcription_model", download_body},
      {"cancel_transcription_download", cancel_body},
      {"transcribe_upload", upload_body},
  };
  return rows;
}

}  // namespace nolm::dispatch
