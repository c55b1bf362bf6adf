#pragma once
// Audio samples to an outcome with the selected model, for dictations of
// this machine and for files that phones and other machines upload.

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "recording/transcription.h"

namespace nolm::transcription {

namespace asio = boost::asio;
using recording::TranscribeOutcome;

// What live transcription already made of the same audio, and with which model.
struct EarlierResult {
  Result<std::string> text;
  std::string model_id;
};

// Never fails: every failure is the failed outcome. A recording given by
// `audio_path` is removed once it became text.
asio::awaitable<TranscribeOutcome> transcribe_samples(std::vector<float> samples,
                                                      std::optional<std::string> audio_path,
                                                      std::optional<EarlierResult> earlier,
                                                      std::string via);
// A saved recording or an upload; the file (and an upload's emptied folder)
// is gone afterwards, whatever the outcome. "via" "app" counts as
// "remote_app", anything else as "phone".
asio::awaitable<Result<TranscribeOutcome>> transcribe_upload(std::string path,
                                                             std::optional<std::string> via);

}  // namespace nolm::transcription
