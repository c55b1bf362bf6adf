#pragma once
// Which pages may open the WebSocket link: those without an "Origin" header
// (the overlay, other machines, the command-line client), the machine's
// loopback origins and the public tunnel address in "tunnel-url".

#include <filesystem>
#include <optional>
#include <string_view>

namespace nolm::server {

// `origin` is the header's value, none without the header. The file is read
// on every call, so a tunnel address written later counts at once.
bool check_ws_origin(std::optional<std::string_view> origin,
                     const std::filesystem::path& tunnel_url_file);

}  // namespace nolm::server
