// The dictation calls this machine's server forwards to the desktop app: the
// overlay's, the page's in a browser and a phone's. All of them dictate
// through the overlay's slot of the app's one recorder, so the window's own
// dictation and theirs refuse each other.
#include "dictation_recorder/forwarded.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "json/codec.h"

namespace nolm::transcription {

namespace {

Result<nlohmann::json> outcome_value(const RecorderOutcome& outcome) {
  if (!outcome) return std::unexpected(outcome.error());
  return ::nolm::json::to_json(*outcome);
}

}  // namespace

asio::awaitable<Result<nlohmann::json>> answer_forwarded_dictation(TranscriptionState& state,
                                                                   std::string command,
                                                                   nlohmann::json args) {
  if (command == "start_transcription") {
    auto started_or = co_await devaze_start_transcription(state);
    auto started = CO_TRY(std::move(started_or));
    if (started == nlohmann::json(false)) co_return nlohmann::json{{"kind", "needsModel"}};
    co_return std::move(started);
  }
  const bool object = args.is_object();
  const std::string via =
      object && args.contains("via") && args["via"] == "devaze" ? "devaze" : "app";
  if (command == "stop_transcription")
    co_return outcome_value(co_await devaze_stop_transcription(state, via));
  if (command == "cut_transcription")
    co_return outcome_value(co_await cut_transcription(state, via));
  if (command == "transcription_level") {
    const float level = co_await devaze_transcription_level(state);
    co_return nlohmann::json(std::isfinite(level) ? level : 0.0f);
  }
  if (command == "cancel_transcription") {
    co_await devaze_cancel_transcription(state);
    co_return nlohmann::json();
  }
  if (command == "retry_transcription") {
    if (!object || !args.contains("path") || !args["path"].is_string())
      co_return std::unexpected(std::string("retry_transcription wants a path"));
    co_return outcome_value(
        co_await retry_transcription(state, args["path"].get<std::string>(), via));
  }
  co_return std::unexpected("the app does not answer " + command);
}

}  // namespace nolm::transcription
