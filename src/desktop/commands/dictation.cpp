// The dictation commands of the desktop page: the speech models and the
// dictation settings of this machine, and the recorder.
#include <cmath>
#include <optional>
#include <string>

#include "desktop/commands/bodies.h"
#include "desktop/commands/desktop_table.h"
#include "dictation_recorder/forwarded.h"
#include "dictation_recorder/recorder.h"
#include "events/event_sink.h"
#include "json/codec.h"
#include "transcription/devices.h"
#include "transcription/download.h"
#include "transcription/status.h"

namespace nolm::desktop_commands {

namespace {

Reply null_or_error(const Result<>& done) {
  if (!done) return std::unexpected(json(done.error()));
  return json();
}

asio::awaitable<Reply> transcription_status(NoArgs) {
  co_return ::nolm::json::to_json(co_await transcription::transcription_status());
}

struct MuteArgs {
  bool mute = false;
};
NOLM_JSON_RECORD(MuteArgs, "Args", field("mute", &MuteArgs::mute))

asio::awaitable<Reply> set_transcription_mute(MuteArgs args) {
  co_return null_or_error(co_await transcription::set_transcription_mute(args.mute));
}

struct DeviceArgs {
  std::optional<std::string> device;
};
NOLM_JSON_RECORD(DeviceArgs, "Args", field("device", &DeviceArgs::device))

asio::awaitable<Reply> select_transcription_device(DeviceArgs args) {
  co_return null_or_error(
      co_await transcription::select_transcription_device(std::move(args.device)));
}

struct ChosenModelArgs {
  std::optional<std::string> model_id;
};
NOLM_JSON_RECORD(ChosenModelArgs, "Args", field("modelId", &ChosenModelArgs::model_id))

asio::awaitable<Reply> select_transcription_model(ChosenModelArgs args) {
  co_return null_or_error(
      co_await transcription::select_transcription_model(std::move(args.model_id)));
}

struct ModelArgs {
  std::string model_id;
};
NOLM_JSON_RECORD(ModelArgs, "Args", field("modelId", &ModelArgs::model_id))

asio::awaitable<Reply> delete_transcription_model(ModelArgs args) {
  co_return null_or_error(co_await transcription::delete_transcription_model(args.model_id));
}

asio::awaitable<Reply> cancel_transcription_download(ModelArgs args) {
  transcription::set_download_cancelled(args.model_id, true);
  co_return json();
}

// The progress sink is the app's own: whatever the page gives as "sink" is
// read and not used.
struct DownloadArgs {
  std::optional<json> sink;
  std::string model_id;
};
NOLM_JSON_RECORD(DownloadArgs, "Args", field("sink", &DownloadArgs::sink),
                 field("modelId", &DownloadArgs::model_id))

// The progress goes to the page through the process's own sink.
asio::awaitable<Reply> download_transcription_model(DownloadArgs args) {
  co_return null_or_error(
      co_await transcription::download_speech_model(events::EventSink::global(), args.model_id));
}

struct TranscribeOnArgs {
  std::optional<std::string> server;
};
NOLM_JSON_RECORD(TranscribeOnArgs, "Args", field("server", &TranscribeOnArgs::server))

// "local" names this machine, as no server at all does.
asio::awaitable<Reply> set_transcribe_on(TranscribeOnArgs args) {
  auto server = std::move(args.server);
  if (server == "local") server.reset();
  co_return null_or_error(co_await transcription::set_transcribe_on(std::move(server)));
}

// Not ready (no installed model, or the transcribing server not ready) is
// the page's "needsModel".
asio::awaitable<Reply> start_transcription(NoArgs) {
  auto started =
      co_await transcription::start_transcription(transcription::app_transcription_state());
  if (!started) co_return std::unexpected(json(started.error()));
  if (*started == json(false)) co_return json{{"kind", "needsModel"}};
  co_return json();
}

asio::awaitable<Reply> stop_transcription(NoArgs) {
  auto outcome = co_await transcription::stop_transcription(
      transcription::app_transcription_state(), 0, "app");
  if (!outcome) co_return std::unexpected(json(outcome.error()));
  co_return ::nolm::json::to_json(*outcome);
}

asio::awaitable<Reply> cancel_transcription(NoArgs) {
  co_await transcription::cancel_transcription(transcription::app_transcription_state());
  co_return json();
}

asio::awaitable<Reply> transcription_level(NoArgs) {
  const float level =
      co_await transcription::transcription_level(transcription::app_transcription_state());
  if (!std::isfinite(level)) co_return json();
  co_return json(level);
}

struct RetryArgs {
  std::string path;
};
NOLM_JSON_RECORD(RetryArgs, "Args", field("path", &RetryArgs::path))

asio::awaitable<Reply> retry_transcription(RetryArgs args) {
  auto outcome = co_await transcription::retry_transcription(
      transcription::app_transcription_state(), args.path);
  if (!outcome) co_return std::unexpected(json(outcome.error()));
  co_return ::nolm::json::to_json(*outcome);
}

}  // namespace

std::span<const DesktopRow> dictation_rows() {
  static const DesktopRow rows[] = {
      {"start_transcription", start_transcription},
      {"stop_transcription", stop_transcription},
      {"cancel_transcription", cancel_transcription},
      {"transcription_level", transcription_level},
      {"set_transcribe_on", set_transcribe_on},
      {"set_transcription_mute", set_transcription_mute},
      {"select_transcription_device", select_transcription_device},
      {"select_transcription_model", select_transcription_model},
      {"delete_transcription_model", delete_transcription_model},
      {"cancel_transcription_download", cancel_transcription_download},
      {"download_transcription_model", download_transcription_model},
      {"retry_transcription", retry_transcription},
      {"transcription_status", transcription_status},
  };
  return rows;
}

}  // namespace nolm::desktop_commands

namespace nolm::desktop_commands {

boost::asio::awaitable<std::expected<nlohmann::json, std::string>> answer_dictation_call(
    std::string command, nlohmann::json args) {
  co_return co_await transcription::answer_forwarded_dictation(
      transcription::app_transcription_state(), std::move(command), std::move(args));
}

}  // namespace nolm::desktop_commands
