// The dictation commands of the desktop page: the speech models and the
// dictation settings of this machine, and the recorder.
#include <cmath>
#include <optional>
#include <string>

#include "commands/desktop/bodies.h"
#include "commands/desktop/desktop_table.h"
#include "events/event_sink.h"
#include "json/codec.h"
#include "transcription/devices.h"
#include "transcription/download.h"
#include "transcription/recorder/forwarded.h"
#include "transcription/recorder/recorder.h"
#include "transcription/status.h"

namespace nolm::commands::desktop {

namespace {

// An absent key gives nullopt, but a key that is present must hold a string: an explicit null
// makes get throw a type error.
std::optional<std::string> optional_arg(const json& args, const char* key) {
  // This test has to come first, because args is const here and operator[] on a const JSON object
  // must not be given a missing key.
  if (!args.contains(key)) return std::nullopt;
  return args[key].get<std::string>();
}

Reply null_or_error(const Result<>& done) {
  if (!done) return std::unexpected(json(done.error()));
  return json();
}

}  // namespace

asio::awaitable<Reply> transcription_status(json) {
  co_return ::nolm::json::to_json(co_await transcription::transcription_status());
}

asio::awaitable<Reply> set_transcription_mute(json args) {
  co_return null_or_error(co_await transcription::set_transcription_mute(args["mute"].get<bool>()));
}

// Leaving out "device" passes nullopt on, so a request without a device is a valid one and not an
// error.
asio::awaitable<Reply> select_transcription_device(json args) {
  co_return null_or_error(
      co_await transcription::select_transcription_device(optional_arg(args, "device")));
}

asio::awaitable<Reply> select_transcription_model(json args) {
  co_return null_or_error(
      co_await transcription::select_transcription_model(optional_arg(args, "modelId")));
}

asio::awaitable<Reply> delete_transcription_model(json args) {
  co_return null_or_error(
      co_await transcription::delete_transcription_model(args["modelId"].get<std::string>()));
}

asio::awaitable<Reply> cancel_transcription_download(json args) {
  // This only sets the cancel flag for the model id. The null reply therefore says the flag is
  // set, not that a running download has ended.
  transcription::set_download_cancelled(args["modelId"].get<std::string>(), true);
  co_return json();
}

// The progress goes to the page through the process's own sink.
asio::awaitable<Reply> download_transcription_model(json args) {
  co_return null_or_error(co_await transcription::download_speech_model(
      events::EventSink::global(), args["modelId"].get<std::string>()));
}

// "local" names this machine, as no server at all does.
asio::awaitable<Reply> set_transcribe_on(json args) {
  auto server = optional_arg(args, "server");
  // The match is exact. {"server": "local"} and {} both reach set_transcribe_on as nullopt, while
  // any other string, the empty one included, is passed on as a server.
  if (server == "local") server.reset();
  co_return null_or_error(co_await transcription::set_transcribe_on(std::move(server)));
}

// Not ready (no installed model, or the transcribing server not ready) is
// the page's "needsModel".
asio::awaitable<Reply> start_transcription(json) {
  auto started =
      co_await transcription::start_transcription(transcription::app_transcription_state());
  // The error has to be handled before the value is read, since dereferencing an expected that
  // holds an error is undefined.
  if (!started) co_return std::unexpected(json(started.error()));
  // Only a JSON false means not ready; any other value counts as started and answers null. The
  // inner pair of braces makes the reply an object, {"kind": "needsModel"}, so the page can tell
  // the two apart although neither is an error.
  if (*started == json(false)) co_return json{{"kind", "needsModel"}};
  co_return json();
}

asio::awaitable<Reply> stop_transcription(json) {
  auto outcome = co_await transcription::stop_transcription(
      transcription::app_transcription_state(), 0, "app");
  if (!outcome) co_return std::unexpected(json(outcome.error()));
  co_return ::nolm::json::to_json(*outcome);
}

// The result of the cancel is not looked at, so the reply is null whether or not a recording was
// under way.
asio::awaitable<Reply> cancel_transcription(json) {
  co_await transcription::cancel_transcription(transcription::app_transcription_state());
  co_return json();
}

asio::awaitable<Reply> transcription_level(json) {
  const float level =
      co_await transcription::transcription_level(transcription::app_transcription_state());
  // JSON has no NaN or infinity, so such a level is answered as null. A level of 0.25 goes out as
  // the number 0.25, and the page must accept either form.
  if (!std::isfinite(level)) co_return json();
  co_return json(level);
}

// The path names what to transcribe again, and the outcome is encoded just as stop_transcription
// encodes its own, so the page can read both replies alike.
asio::awaitable<Reply> retry_transcription(json args) {
  auto outcome = co_await transcription::retry_transcription(
      transcription::app_transcription_state(), args["path"].get<std::string>());
  if (!outcome) co_return std::unexpected(json(outcome.error()));
  co_return ::nolm::json::to_json(*outcome);
}

}  // namespace nolm::commands::desktop

namespace nolm::commands {

// Unlike the page's commands, this one reports errors as a plain string. It works on the same
// application-wide state as they do, so a forwarded call and a local one act on one recorder.
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> answer_dictation_call(
    std::string command, nlohmann::json args) {
  co_return co_await transcription::answer_forwarded_dictation(
      transcription::app_transcription_state(), std::move(command), std::move(args));
}

}  // namespace nolm::commands
