/*
 * Answers every dictation call at once and keeps no state: start, stop and retry fail with one
 * shared message, the level reads as silence, and a cancel completes without doing anything.
 */
#include "transcription/recorder.h"

namespace nolm::transcription {

namespace {

constexpr const char* kNoRecorder = "dictation is not available in this build yet.";

}  // namespace

asio::awaitable<Result<StartBlock>> start_transcription() {
  co_return std::unexpected(std::string(kNoRecorder));
}

asio::awaitable<Result<recording::TranscribeOutcome>> stop_transcription() {
  co_return std::unexpected(std::string(kNoRecorder));
}

asio::awaitable<float> transcription_level() { co_return 0.0f; }

asio::awaitable<void> cancel_transcription() { co_return; }

asio::awaitable<Result<recording::TranscribeOutcome>> retry_transcription(std::string) {
  co_return std::unexpected(std::string(kNoRecorder));
}

}  // namespace nolm::transcription
