#pragma once
// A finished dictation becomes an outcome: transcribed here, or uploaded to
// the server the dictation started with and transcribed there.

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "recording/transcription.h"
#include "transcription/transcribe.h"

namespace nolm::transcription {

// The display name of the registry's entry, else the identifier itself.
std::string server_label(const std::string& server);

asio::awaitable<TranscribeOutcome> finish_dictation(std::optional<std::string> server,
                                                    std::vector<float> samples,
                                                    std::optional<std::string> audio_path,
                                                    std::optional<EarlierResult> live,
                                                    std::string via);
// The server half: the saved recording uploaded, "transcribe_upload" called
// and its answer made to point at this machine's file.
asio::awaitable<TranscribeOutcome> transcribe_on_server(std::string server,
                                                        std::optional<std::string> audio_path);

}  // namespace nolm::transcription
