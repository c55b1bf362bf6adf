#pragma once
// Speech-model downloads from the model hub into the models folder: one at
// a time per model, cancellable, verified by size and SHA-256, reported as
// "transcription_download_progress" and kept in two tables the status reads.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "recording/transcription.h"
#include "runtime/async_mutex.h"
#include "transcription/catalogue.h"

namespace nolm::events {
class EventSink;
}

namespace nolm::transcription {

using DownloadProgress = recording::SpeechModelDownload;

// Runs one download to its end; the error is the plain message. A cancelled
// download succeeds.
asio::awaitable<Result<>> download_speech_model(events::EventSink& sink, std::string model_id);
// The command line's background download: a failure is turned into the
// model's listed failure.
asio::awaitable<void> run_speech_model_download(events::EventSink& sink, SpeechModel model);
// Lists the model as downloading at once, without an event.
void begin_download_progress(const SpeechModel& model);

// Asking to cancel keeps only catalogue ids; others are answered the same
// and forgotten.
void set_download_cancelled(std::string_view model_id, bool cancelled);
bool is_download_cancelled(std::string_view model_id);
std::shared_ptr<runtime::AsyncMutex> model_download_lock(std::string_view model_id);

void report_download_progress(events::EventSink& sink, const std::string& model_id,
                              uint64_t received, uint64_t total, std::optional<std::string> error,
                              bool cancelled);
void record_download_progress(const DownloadProgress& progress);
void record_download_failure(const SpeechModel& model, std::string message);
// By model id, in byte order.
std::vector<DownloadProgress> download_progress_snapshot();
std::optional<std::string> last_download_failure(std::string_view model_id);

// "{hub}/{repo}/resolve/{revision}/{filename}".
std::string hub_address(const SpeechModel& model);

// Empties the four tables (tests).
void reset_downloads_for_tests();

}  // namespace nolm::transcription
