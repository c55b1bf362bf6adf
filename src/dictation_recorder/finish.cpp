/*
 * Turns finished audio into an outcome, here or on a server. Without a server the samples and any
 * live result go to the local transcription; with one only the saved file counts, and the samples,
 * live result and `via` are dropped. The server's answer is rewritten so that a failure names the
 * local recording, which can then be retried.
 */
#include "dictation_recorder/finish.h"

#include <nlohmann/json.hpp>

#include "json/codec.h"
#include "server_registry/registry.h"
#include "server_registry/transfer.h"
#include "transcription/recordings.h"

namespace nolm::transcription {

namespace o = recording::outcome;

// An entry no longer in the registry still gets a label for error texts: its identifier.
std::string server_label(const std::string& server) {
  for (const auto& view : servers::servers_snapshot()) {
    if (view.id == server) return view.name;
  }
  return server;
}

asio::awaitable<TranscribeOutcome> finish_dictation(std::optional<std::string> server,
                                                    std::vector<float> samples,
                                                    std::optional<std::string> audio_path,
                                                    std::optional<EarlierResult> live,
                                                    std::string via) {
  if (!server) {
    co_return co_await transcribe_samples(std::move(samples), std::move(audio_path),
                                          std::move(live), std::move(via));
  }
  co_return co_await transcribe_on_server(std::move(*server), std::move(audio_path));
}

asio::awaitable<TranscribeOutcome> transcribe_on_server(std::string server,
                                                        std::optional<std::string> audio_path) {
  if (!audio_path) co_return o::Failed{"the recording could not be saved to send it", std::nullopt};
  const std::string label = server_label(server);
  auto uploaded = co_await servers::upload_to_server(server, *audio_path, "dictation");
  if (!uploaded) co_return o::Failed{uploaded.error(), audio_path};
  // The path sent is the one the upload returned, not this machine's.
  nlohmann::json args = {{"path", *uploaded}, {"via", "app"}};
  auto answer = co_await servers::call_server(server, "transcribe_upload", std::move(args));
  if (!answer) {
    co_return o::Failed{label + ": " + servers::reply_error_text(answer.error()), audio_path};
  }
  // An answer that does not parse counts as a failure and keeps the local file.
  auto read = json::from_json<TranscribeOutcome>(*answer);
  if (!read) {
    co_return o::Failed{
        label + " answered in a shape this app cannot read: " + read.error().to_string(),
        audio_path};
  }
  TranscribeOutcome outcome = std::move(*read);
  // The server's own audio path names a file there: never passed on.
  if (std::holds_alternative<o::NeedsModel>(outcome)) co_return o::NeedsModel{audio_path};
  // The message gains the server's label, and the path is replaced by the local one.
  if (auto* failed = std::get_if<o::Failed>(&outcome)) {
    co_return o::Failed{label + ": " + failed->message, audio_path};
  }
  // Reached only when the outcome is neither NeedsModel nor Failed, so a recording that may need
  // another try is not discarded.
  co_await discard_recording(fs::path(*audio_path));
  co_return outcome;
}

}  // namespace nolm::transcription
