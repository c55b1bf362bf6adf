#pragma once
// "GET /file?": files of the data directory's served folders, or registered
// for download, whole or by one byte range. Internal to the server area.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "base/result.h"
#include "headless_server/request_head.h"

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

// The media type a served file is sent as, by its lower-cased extension
// (the attachments' table).
std::string content_type_for(const fs::path& path);

// The process-wide set of canonical paths served besides the served folders
// (the file view adds videos to it).
void add_served_path(const fs::path& canonical);
bool is_served_path(const fs::path& canonical);

struct ServedFile {
  fs::path root;  // the canonical served folder it lies in; empty for a registered path
  fs::path path;  // canonical
  friend bool operator==(const ServedFile&, const ServedFile&) = default;
};

// The canonical path of a regular file inside "attachments",
// "browser/recordings" or "browser/shots" of `data_dir` (compared by
// component after links are followed), else of a registered path; none
// otherwise. Blocking.
std::optional<ServedFile> resolve_served_file_in(const fs::path& data_dir,
                                                 const fs::path& requested);

// resolve_served_file_in on the data directory, on the blocking pool.
asio::awaitable<std::optional<ServedFile>> resolve_served_file(std::string requested);

// An open file, closed when dropped.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~FileDescriptor();
  int get() const { return fd_; }

 private:
  int fd_;
};

struct OpenedFile {
  FileDescriptor fd;
  std::uint64_t size = 0;
};

// Opens what resolve_served_file found, once and without following any link
// (beneath its served folder, when it has one), so nothing swapped in since
// the check is opened instead; the open file must be a regular file. Uses
// openat2, else (or when `use_openat2` is false) one openat per component.
// Blocking.
Result<OpenedFile> open_served_file(const ServedFile& file, bool use_openat2 = true);

// The route on a connection whose first line starts with "GET /file?", with
// its head read.
asio::awaitable<Result<>> serve_file(beast::tcp_stream& stream, RequestHead head,
                                     std::string_view serve_token);

}  // namespace nolm::server
