#pragma once
// Pictures and recordings: filing one into a session's chat through the app,
// and uploading them for a pull request through curl.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "cli/command.h"

namespace nolm::cli {

enum class ChatFile { Video, Image };

// `video add` and `image add`.
Result<void> add_chat_file(ChatFile kind, const std::string& file,
                           const std::optional<std::string>& name,
                           const std::optional<std::string>& session);

// A byte count in MB: "20 MB", or with one decimal, "1.5 MB".
std::string format_size(uint64_t bytes);

// The most a file of that name may weigh.
uint64_t upload_limit(std::string_view file_name);

// How long curl may take to connect, and how long a transfer may stall
// (under one byte a second) before it is given up.
struct UploadLimits {
  std::chrono::seconds connect{30};
  std::chrono::seconds stall{120};
};

// curl's arguments for one file.
std::vector<std::string> curl_arguments(const std::string& path, const std::string& address,
                                        const UploadLimits& limits);

// The markdown line or the failure for what curl printed: the body, a line
// break and the HTTP status code.
Result<std::string> upload_outcome(const std::string& path, std::string_view curl_output);

Result<void> run_upload(const std::vector<std::string>& files);

// `video add` and `image add` with their groups.
void declare_chat_files(Commands& commands);
// The hidden `upload`.
void declare_upload(Commands& commands);

}  // namespace nolm::cli
