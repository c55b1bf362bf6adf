#pragma once
// Pictures a tool call returned, kept in the session's attachments folder
// so the transcript still shows them once the agent's own files are gone. A
// data URL is written out; a file is copied only when its bytes are a
// picture and it lies inside one of the session's folders, so an agent
// cannot make Nolm read files elsewhere on the machine.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "records/message_events.h"

namespace nolm::engine {

namespace asio = boost::asio;

// The bytes of standard Base64 with padding; none for anything else.
std::optional<std::string> base64_decode(std::string_view text);

// Changes `images` in place; failures are logged ("tool image not
// archived: {}") and leave the image as it was.
asio::awaitable<void> archive_tool_images(std::string session_id,
                                          std::vector<std::filesystem::path> session_folders,
                                          std::vector<records::ImageRef>& images);

}  // namespace nolm::engine
