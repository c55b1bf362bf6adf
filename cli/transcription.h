#pragma once
// The speech-to-text models of the app on this machine: the list, a
// download followed until it ends, calling one off, the one in use, and
// deleting one.

#include <cstdint>
#include <string>

#include "base/result.h"
#include "cli/command.h"

namespace nolm::cli {

Result<void> run_transcription_ls();
Result<void> run_transcription_download(const std::string& model);
Result<void> run_transcription_cancel(const std::string& model);
Result<void> run_transcription_use(const std::string& model);
Result<void> run_transcription_rm(const std::string& model);

// "640 MB", "1.2 GB": decimal units.
std::string model_size_text(uint64_t size_bytes);

// The `transcription` group and its commands, in help order.
void declare_transcription(Commands& commands);

}  // namespace nolm::cli
