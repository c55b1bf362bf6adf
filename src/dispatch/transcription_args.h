/*
 * Holds the decoded arguments of the dictation commands, each described to the JSON reader under
 * the name "Args" that a command row requires.
 */
#pragma once
// The argument records of the dictation commands.

#include <optional>
#include <string>

#include "json/codec.h"

namespace nolm::dispatch {

struct ModelIdArgs {
  std::string model_id;
  friend bool operator==(const ModelIdArgs&, const ModelIdArgs&) = default;
};
NOLM_JSON_RECORD(ModelIdArgs, "Args", field("modelId", &ModelIdArgs::model_id))

struct SelectTranscriptionModelArgs {
  // Optional, unlike the id in ModelIdArgs, so a selection can carry no model at all; that differs
  // from an empty string.
  std::optional<std::string> model_id;
  friend bool operator==(const SelectTranscriptionModelArgs&,
                         const SelectTranscriptionModelArgs&) = default;
};
NOLM_JSON_RECORD(SelectTranscriptionModelArgs, "Args",
                 field("modelId", &SelectTranscriptionModelArgs::model_id))

struct TranscribeUploadArgs {
  std::string path;
  // Empty when not given, which operator== keeps apart from an empty string.
  std::optional<std::string> via;
  friend bool operator==(const TranscribeUploadArgs&, const TranscribeUploadArgs&) = default;
};
NOLM_JSON_RECORD(TranscribeUploadArgs, "Args", field("path", &TranscribeUploadArgs::path),
                 field("via", &TranscribeUploadArgs::via))

}  // namespace nolm::dispatch
