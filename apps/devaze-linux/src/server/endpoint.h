#pragma once
// Where the main program's loopback server is, and whether it may be given
// the token.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace nolm::devaze {

struct Endpoint {
  std::filesystem::path data_dir;
  std::string port_text;  // the first line of "serve-port", trimmed
  uint16_t port = 0;
  std::optional<uint32_t> pid;  // the third line of "serve-port", when it reads
  std::string token;
};

// The port text of a "serve-port" content: its first line (one carriage
// return before the line feed dropped), trimmed.
std::string port_line(std::string_view content);

enum class EndpointFailure { Offline, Refused };
struct EndpointError {
  EndpointFailure kind;
  std::string reason;
};

// Reads the two files afresh. Offline when a file is missing, unreadable or
// blank, the port is no port or nothing listens on it; Refused (nothing
// sent) when the data directory, the token file or the listener is not this
// user's.
std::expected<Endpoint, EndpointError> find_endpoint(
    const std::optional<std::filesystem::path>& data_dir);

// The first frame: {"v":1,"token":…,"client":"devaze"}.
std::string hello_text(std::string_view token);

}  // namespace nolm::devaze
