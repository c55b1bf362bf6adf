#pragma once
// "GET /file?": files of the data directory's served folders, or registered
// for download, whole or by one byte range. Internal to the server area.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "base/result.h"

namespace nolm::server {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;

struct ByteRange {
  enum class Kind { full, partial, unsatisfiable };
  Kind kind = Kind::full;
  std::uint64_t start = 0;  // partial: first byte
  std::uint64_t end = 0;    // partial: last byte, included
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// One "bytes=first-last" range (either side may be empty) against the size;
// anything else it does not understand is the whole file.
ByteRange parse_range(const std::optional<std::string>& header, std::uint64_t size);

// The process-wide set of canonical paths served besides the served folders
// (the file view adds videos to it).
void add_served_path(const fs::path& canonical);
bool is_served_path(const fs::path& canonical);

// The canonical path of a regular file inside "attachments",
// "browser/recordings" or "browser/shots" of `data_dir` (compared by
// component after links are followed), else of a registered path; none
// otherwise. Blocking.
std::optional<fs::path> resolve_served_file_in(const fs::path& data_dir, const fs::path& requested);

// resolve_served_file_in on the data directory, on the blocking pool.
asio::awaitable<std::optional<fs::path>> resolve_served_file(std::string requested);

// The route on a connection whose first line starts with "GET /file?".
asio::awaitable<Result<>> serve_file(beast::tcp_stream& stream, std::string_view serve_token);

}  // namespace nolm::server
