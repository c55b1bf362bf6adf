#pragma once
// The dictation recorder as the desktop commands reach it. Recording from
// the microphone is not in this build yet: nothing ever records, so the
// level is 0 and a cancel has nothing to discard, while a start, a stop and
// a retry answer that dictation is not available.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "recording/transcription.h"

namespace nolm::transcription {

namespace asio = boost::asio;

// Why a start did not begin recording, when it did not.
enum class StartBlock { None, NeedsModel, NeedsPermission };

asio::awaitable<Result<StartBlock>> start_transcription();
asio::awaitable<Result<recording::TranscribeOutcome>> stop_transcription();
// The level since the last call, reset to 0; 0 while nothing records.
asio::awaitable<float> transcription_level();
// Discards the running recording, if any; never fails.
asio::awaitable<void> cancel_transcription();
asio::awaitable<Result<recording::TranscribeOutcome>> retry_transcription(std::string path);

}  // namespace nolm::transcription
