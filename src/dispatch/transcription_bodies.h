#pragma once
// The rows of the speech-model commands: the transcription status, selecting,
// deleting, downloading a model and cancelling its download.

#include <span>

namespace nolm::dispatch {

struct Row;

std::span<const Row> transcription_rows();

}  // namespace nolm::dispatch
