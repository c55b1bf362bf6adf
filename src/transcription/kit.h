#pragma once
// The speech-recognition kit the engine drives: load a model, open a
// session on it, run it once over 16 kHz mono samples, or stream into it.
// Here it is an adapter over PocketSphinx 0.8, whose models are folders of
// an acoustic model, a language model and a dictionary; a GGUF file is
// recognised and refused as an unsupported architecture.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

namespace nolm::transcription::kit {

enum Status : int {
  kOk = 0,
  kInvalidArgument = 1,
  kFileNotFound = 3,
  kGgufLoadError = 4,
  kUnsupportedArchitecture = 5,
  kBackendError = 8,
  kInputTooLong = 17,
};

// The kit's text for a status number ("unknown status" for any other).
std::string status_text(int status);

// A failed kit call: the step ("load {path}", "run", …) and its status.
struct KitError {
  std::string step;
  int status = kBackendError;
  // "{step}: {status text} (status {n})".
  std::string text() const;
};

struct Model;    // a loaded model; freed with its last holder
struct Session;  // a session on a model; freed when dropped

struct Transcript {
  std::string text;  // the engine keeps only this
  std::string language;
};

struct StreamCapabilities {
  bool can_stream = false;
};

std::expected<std::shared_ptr<Model>, KitError> transcribe_model_load_file(const std::string& path);
std::expected<std::shared_ptr<Session>, KitError> transcribe_session_init(
    std::shared_ptr<Model> model);
std::expected<Transcript, KitError> transcribe_run(Session& session,
                                                   std::span<const float> samples);
// One-shot runs made by this process so far (tests tell a live answer from a run).
uint64_t run_count();
std::expected<StreamCapabilities, KitError> stream_capabilities(const Model& model);

// One utterance streamed into a session: samples fed as they arrive, the
// text so far after each piece, the final text at the end.
std::expected<void, KitError> transcribe_stream_begin(Session& session);
std::expected<std::string, KitError> transcribe_stream_feed(Session& session,
                                                            std::span<const float> samples);
std::expected<std::string, KitError> transcribe_stream_finalize(Session& session);
std::expected<void, KitError> transcribe_stream_reset(Session& session);

}  // namespace nolm::transcription::kit
