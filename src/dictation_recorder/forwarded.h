#pragma once
// The recorder's answers to the dictation calls forwarded to the desktop
// app ("start_transcription", "stop_transcription", "cut_transcription",
// "transcription_level", "cancel_transcription", "retry_transcription").

#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "dictation_recorder/recorder.h"

namespace nolm::transcription {

asio::awaitable<Result<nlohmann::json>> answer_forwarded_dictation(TranscriptionState& state,
                                                                   std::string command,
                                                                   nlohmann::json args);

}  // namespace nolm::transcription
