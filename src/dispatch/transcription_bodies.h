#pragma once
// Binds the speech-model commands: the transcription status, selecting,
// deleting, downloading a model and cancelling its download.

namespace nolm::dispatch {

void bind_transcription_bodies();

}  // namespace nolm::dispatch
