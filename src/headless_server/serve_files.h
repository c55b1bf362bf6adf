#pragma once
// The two files through which other programs find the headless server:
// "serve-token" (the secret every client presents) and "serve-port" (port,
// executable stamp and process id).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"

namespace nolm::server {

namespace fs = std::filesystem;
namespace asio = boost::asio;

// Exactly 64 ASCII hexadecimal digits of either case.
bool is_serve_token(std::string_view text);

// Two random UUID v4 as 32 lower-case hexadecimal digits each, back to back.
std::string new_serve_token();

// The token in the file (white space around it ignored) when it is one; else
// a new token written with write_atomic_sync. A valid token is left as it is
// on disk. Error: "could not write {path}: cause". Blocking.
Result<std::string> read_or_create_token(const fs::path& path);

// read_or_create_token on "serve-token" in the data directory.
asio::awaitable<Result<std::string>> serve_token();

// The three lines of "serve-port", each ended by "\n" (an empty second line
// without a stamp).
std::string serve_port_text(std::uint16_t port, const std::optional<std::string>& stamp,
                            std::uint32_t pid);

// Writes "serve-port" in `dir` for this process with write_atomic.
asio::awaitable<Result<>> write_serve_port(fs::path dir, std::uint16_t port);

}  // namespace nolm::server
