/*
 * Answers a download request with a file, whole or one byte range of it. serve_file reads the
 * head, checks the token, resolves the wanted path to a file that may be served, opens it, and
 * sends the header followed by the body. A path may be served when it lies in one of three folders
 * of the data directory or was registered through add_served_path. That set of registered paths is
 * shared by all connections and guarded by its own lock. Disk work and sendfile run as blocking
 * jobs, while the coroutine itself waits for the socket.
 */
#include "server/file_route.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/unicode.h"
#include "platform/canonical_path.h"
#include "runtime/blocking.h"
#include "server/attachments.h"
#include "server/connection.h"
#include "server/http_route.h"
#include "server/request_head.h"
#include "store/data_dir.h"

namespace nolm::server {
namespace {

struct ServedPaths {
  std::mutex lock;  // guards paths
  std::set<fs::path> paths;
};

ServedPaths& served_paths() {
  // Allocated once and not destroyed, so a thread still running at program exit finds the set
  // intact.
  static ServedPaths* set = new ServedPaths();
  return *set;
}

// An open file, closed when dropped.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  // The source is left with -1, so just one object closes the descriptor.
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    // After the swap `other` holds the former descriptor and closes it when it is destroyed.
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

struct OpenedFile {
  FileDescriptor fd;
  std::uint64_t size = 0;
};

Result<OpenedFile> open_for_download(const fs::path& path) {
  // The path is canonical: a link put in its place since would be refused.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0)
    return std::unexpected(with_cause("could not open " + path.string(), std::strerror(errno)));
  // The descriptor gets its owner before fstat, so the error return below closes it too.
  OpenedFile file{FileDescriptor(fd)};
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    return std::unexpected(with_cause("could not read " + path.string(), std::strerror(errno)));
  }
  // The size comes from the open descriptor, not from the path, so it describes the very file that
  // will be sent even if the path is replaced meanwhile.
  file.size = static_cast<std::uint64_t>(st.st_size);
  return file;
}

// Compares whole components, so "/d/attachments-old/x" is not inside "/d/attachments", as a
// comparison of text prefixes would say. Links and ".." are not resolved here: both paths must
// already be canonical. The folder counts as inside itself.
bool inside(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

struct SendResult {
  std::uint64_t sent = 0;
  int error = 0;  // errno of the call that stopped the batch; 0 at the file's end
};

// Sends from the file until the socket would block, an error, the file's
// end, or `length` bytes.
SendResult send_file_batch(int socket, int file, off_t& offset, std::uint64_t length) {
  SendResult result;
  while (result.sent < length) {
    // At most 1 GiB is asked for in one call; the loop takes care of the rest.
    std::size_t chunk =
        static_cast<std::size_t>(std::min<std::uint64_t>(length - result.sent, 1 << 30));
    // sendfile moves `offset` forward by what it sent and leaves the file's own position alone, so
    // the next batch can go on from `offset`.
    ssize_t n = ::sendfile(socket, file, &offset, chunk);
    if (n > 0) {
      result.sent += static_cast<std::uint64_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // errno has a meaning only for a negative result; n == 0 is the file's end and is reported as
    // 0.
    result.error = n < 0 ? errno : 0;
    break;
  }
  return result;
}

// The body straight from the page cache to the socket: no user buffer, so a
// file of any size costs no memory.
asio::awaitable<Result<>> send_body(beast::tcp_stream& stream, int file, std::uint64_t start,
                                    std::uint64_t length) {
  auto& socket = stream.socket();
  boost::system::error_code ec;
  // Without this, sendfile would hold a pool thread for as long as the peer reads slowly. In this
  // mode it stops with EAGAIN and the batch ends.
  socket.native_non_blocking(true, ec);
  if (ec) co_return std::unexpected(ec.message());
  int fd = socket.native_handle();
  off_t offset = static_cast<off_t>(start);
  std::uint64_t left = length;
  while (left > 0) {
    // `offset` is shared by reference so that it carries over from batch to batch; `left` is
    // copied because it changes only between jobs.
    auto job = [fd, file, &offset, left] { return send_file_batch(fd, file, offset, left); };
    auto batch = co_await runtime::spawn_blocking(std::move(job));
    if (!batch) co_return std::unexpected(batch.error());
    left -= batch->sent;
    if (left == 0) break;
    if (batch->error == 0) break;  // the file got shorter while it was sent
    if (batch->error != EAGAIN) co_return std::unexpected(std::strerror(batch->error));
    // The socket's buffer is full. Waiting here occupies no pool thread; the next batch starts
    // once there is room.
    auto [wait_ec] =
        co_await socket.async_wait(tcp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
    if (wait_ec) co_return std::unexpected(wait_ec.message());
  }
  co_return Result<>{};
}

}  // namespace

// Both ends of the answer are inclusive. For size 1000, "bytes=0-499" gives 0 to 499, "bytes=900-"
// gives 900 to 999, "bytes=-200" gives the last 200 bytes, 800 to 999, and "bytes=1000-" is
// unsatisfiable. A header that does not parse is ignored and the whole file is sent.
ByteRange parse_range(const std::optional<std::string>& header, std::uint64_t size) {
  constexpr ByteRange kFull{};
  constexpr ByteRange kUnsatisfiable{ByteRange::Kind::unsatisfiable};
  if (!header || !header->starts_with("bytes=")) return kFull;
  std::string_view range = std::string_view(*header).substr(6);
  auto dash = range.find('-');
  if (dash == std::string_view::npos) return kFull;
  std::string_view first = trim_white_space(range.substr(0, dash));
  std::string_view last = trim_white_space(range.substr(dash + 1));
  if (!first.empty()) {
    auto start = parse_decimal_u64(first);
    if (!start) return kFull;
    // For an empty file size - 1 would wrap to the largest value. Such a file then fails the check
    // of `start` below and is unsatisfiable.
    std::uint64_t end = size == 0 ? 0 : size - 1;
    if (!last.empty()) {
      auto upper = parse_decimal_u64(last);
      if (!upper) return kFull;
      // An end past the file is cut to the last byte: "bytes=900-5000" of 1000 gives 900 to 999.
      end = std::min(end, *upper);
    }
    // The second test catches reversed ranges such as "bytes=5-2".
    if (*start < size && end >= *start) return {ByteRange::Kind::partial, *start, end};
    return kUnsatisfiable;
  }
  if (!last.empty()) {
    auto n = parse_decimal_u64(last);
    if (!n) return kFull;
    // A suffix longer than the file means all of it: 5000 of 1000 starts at 0, where the plain
    // subtraction would wrap.
    if (size > 0 && *n > 0) return {ByteRange::Kind::partial, *n > size ? 0 : size - *n, size - 1};
    return kUnsatisfiable;
  }
  return kFull;
}

// Lookups compare the exact path with a canonical one, so a path added in another form would not
// be found.
void add_served_path(const fs::path& canonical) {
  auto& set = served_paths();
  std::lock_guard lock(set.lock);
  set.paths.insert(canonical);
}

bool is_served_path(const fs::path& canonical) {
  auto& set = served_paths();
  std::lock_guard lock(set.lock);
  return set.paths.contains(canonical);
}

std::optional<fs::path> resolve_served_file_in(const fs::path& data_dir,
                                               const fs::path& requested) {
  auto file = platform::canonical_path(requested);
  if (!file) return std::nullopt;
  std::error_code ec;
  for (fs::path folder : {data_dir / "attachments", data_dir / "browser" / "recordings",
                          data_dir / "browser" / "shots"}) {
    // The folder is made canonical like the file; otherwise a data directory reached through a
    // link would not match its own files. A folder that cannot be resolved is skipped.
    auto canonical_folder = platform::canonical_path(folder);
    if (!canonical_folder) continue;
    if (inside(*file, *canonical_folder) && fs::is_regular_file(*file, ec)) return *file;
  }
  if (is_served_path(*file)) return *file;
  return std::nullopt;
}

asio::awaitable<std::optional<fs::path>> resolve_served_file(std::string requested) {
  // Without a data directory nothing is served, not even a registered path.
  auto dir = co_await store::resolve_data_dir();
  if (!dir) co_return std::nullopt;
  const fs::path& data_dir = *dir;
  auto job = [&data_dir, &requested] { return resolve_served_file_in(data_dir, requested); };
  auto resolved = co_await runtime::spawn_blocking(std::move(job));
  if (!resolved) co_return std::nullopt;
  co_return std::move(*resolved);
}

asio::awaitable<Result<>> serve_file(beast::tcp_stream& stream, std::string_view serve_token) {
  auto head = co_await read_request_head(stream);
  if (!head) co_return std::unexpected(head.error());
  std::string wanted;
  std::string token = head->fields.bearer_token.value_or("");
  if (auto query = query_of(head->path)) {
    for (auto& [key, value] : parse_query(*query)) {
      // When "path" is repeated the last one counts. A query token is used only if the request
      // brought no bearer token.
      if (key == "path") wanted = std::move(value);
      if (key == "token" && token.empty()) token = std::move(value);
    }
  }
  // Comes before the path is looked at, so a caller without the token gets the same 401 whether
  // the file exists or not.
  if (!token_matches(token, serve_token))
    co_return co_await write_reply(stream, error_reply("401 Unauthorized"));
  auto file = co_await resolve_served_file(std::move(wanted));
  if (!file) co_return co_await write_reply(stream, error_reply("404 Not Found"));

  const fs::path& path = *file;
  auto open_job = [&path] { return open_for_download(path); };
  auto opened = co_await runtime::spawn_blocking(std::move(open_job));
  if (!opened) co_return std::unexpected(opened.error());
  // No reply is written for a failed open: the error goes back to serve_http, which logs it and
  // drops the connection.
  if (!*opened) co_return std::unexpected(opened->error());
  OpenedFile body = std::move(**opened);

  std::string type = content_type_for(path);
  std::uint64_t size = body.size;
  ByteRange range = parse_range(head->fields.range, size);
  std::uint64_t start = 0;
  std::uint64_t length = size;
  std::string reply;
  switch (range.kind) {
    case ByteRange::Kind::full:
      reply = "HTTP/1.1 200 OK\r\nContent-Type: " + type +
              "\r\nContent-Length: " + std::to_string(size) +
              "\r\nAccept-Ranges: bytes\r\nConnection: close\r\n\r\n";
      break;
    case ByteRange::Kind::partial:
      start = range.start;
      // Both ends are included, hence the + 1: 0 to 499 are 500 bytes.
      length = range.end - range.start + 1;
      reply = "HTTP/1.1 206 Partial Content\r\nContent-Type: " + type +
              "\r\nContent-Length: " + std::to_string(length) + "\r\nContent-Range: bytes " +
              std::to_string(range.start) + "-" + std::to_string(range.end) + "/" +
              std::to_string(size) + "\r\nAccept-Ranges: bytes\r\nConnection: close\r\n\r\n";
      break;
    case ByteRange::Kind::unsatisfiable:
      co_return co_await write_reply(
          stream, "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" +
                      std::to_string(size) + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  }
  // Once the header is out the status can no longer change, so a failure in the body just ends the
  // connection. `body` keeps the descriptor open until this coroutine returns.
  if (auto written = co_await write_reply(stream, reply); !written) co_return written;
  if (auto sent = co_await send_body(stream, body.fd.get(), start, length); !sent) co_return sent;
  boost::system::error_code ec;
  // Tells the peer that nothing more follows. The result is ignored because all sending is over by
  // then.
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  co_return Result<>{};
}

}  // namespace nolm::server
