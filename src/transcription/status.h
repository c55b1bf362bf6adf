#pragma once
// The state of transcription on this machine, the choice and removal of a
// model, and the command line's five transcription requests.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "protocol/response.h"
#include "recording/transcription.h"
#include "transcription/catalogue.h"

namespace nolm::events {
class EventSink;
}

namespace nolm::transcription {

// The selected model when it is installed.
asio::awaitable<std::optional<SpeechModel>> selected_installed_model();
// Never fails: what cannot be read shows as absent.
asio::awaitable<recording::TranscriptionStatus> transcription_status();
// No id removes the choice; either way the engine lets its model go.
asio::awaitable<Result<>> select_transcription_model(std::optional<std::string> model_id);
asio::awaitable<Result<>> delete_transcription_model(std::string model_id);

// The command line's rows, built from a status.
protocol::response::Transcription transcription_answer(
    const recording::TranscriptionStatus& status);

enum class ModelRequest { List, Download, CancelDownload, Delete, Select };
// "transcription_changed" goes out after a select or delete that worked.
asio::awaitable<Result<protocol::response::Transcription>> handle_transcription_request(
    ModelRequest request, std::string model_id, events::EventSink& sink);

}  // namespace nolm::transcription
