#include "headless_server/file_route.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "attachments/media.h"
#include "base/unicode.h"
#include "headless_server/http_reply.h"
#include "headless_server/http_route.h"
#include "headless_server/request_head.h"
#include "platform/canonical_path.h"
#include "runtime/blocking.h"
#include "store/data_dir.h"

namespace nolm::server {
namespace {

struct ServedPaths {
  std::mutex lock;  // guards paths
  std::set<fs::path> paths;
};

ServedPaths& served_paths() {
  static ServedPaths* set = new ServedPaths();
  return *set;
}

// What openat2 cannot do here (an old kernel, a filter) leaves the walk.
bool openat2_unavailable(int err) { return err == ENOSYS || err == EPERM || err == EOPNOTSUPP; }

// One openat per component, each refusing a link; "." and ".." never occur
// in a canonical path and are refused so none can climb out.
int open_by_components(int dir, const fs::path& relative, int flags) {
  std::vector<std::string> parts;
  for (const auto& part : relative) {
    std::string text = part.string();
    if (text == "/" || text.empty()) continue;
    if (text == "." || text == "..") {
      errno = EXDEV;
      return -1;
    }
    parts.push_back(std::move(text));
  }
  if (parts.empty()) {
    errno = EISDIR;
    return -1;
  }
  int at = dir;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    int next = ::openat(at, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int err = errno;
    if (at != dir) ::close(at);
    if (next < 0) {
      errno = err;
      return -1;
    }
    at = next;
  }
  int fd = ::openat(at, parts.back().c_str(), flags);
  int err = errno;
  if (at != dir) ::close(at);
  errno = err;
  return fd;
}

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

// The copy buffer: the body passes through it, never more at once.
constexpr std::size_t kCopyBuffer = 8192;

// Sends from the file through one 8192-byte buffer until the socket would
// block, an error, the file's end, or `length` bytes. The file is read at
// the offset, which moves by what the socket took, so bytes read but not
// taken are read again.
SendResult send_file_batch(int socket, int file, off_t& offset, std::uint64_t length) {
  SendResult result;
  std::array<char, kCopyBuffer> buffer;
  while (result.sent < length) {
    std::size_t chunk =
        static_cast<std::size_t>(std::min<std::uint64_t>(length - result.sent, buffer.size()));
    ssize_t got = ::pread(file, buffer.data(), chunk, offset);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      result.error = got < 0 ? errno : 0;
      break;
    }
    ssize_t n =
        ::send(socket, buffer.data(), static_cast<std::size_t>(got), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result.error = errno == EWOULDBLOCK ? EAGAIN : errno;
      break;
    }
    offset += n;
    result.sent += static_cast<std::uint64_t>(n);
  }
  return result;
}

// The body from the file to the socket through the copy buffer, so a file
// of any size costs no more memory than that.
asio::awaitable<Result<>> send_body(beast::tcp_stream& stream, int file, std::uint64_t start,
                                    std::uint64_t length) {
  auto& socket = stream.socket();
  boost::system::error_code ec;
  socket.native_non_blocking(true, ec);
  if (ec) co_return std::unexpected(ec.message());
  int fd = socket.native_handle();
  off_t offset = static_cast<off_t>(start);
  std::uint64_t left = length;
  while (left > 0) {
    auto job = [fd, file, &offset, left] { return send_file_batch(fd, file, offset, left); };
    auto batch_or = co_await runtime::spawn_blocking(std::move(job));
    SendResult batch = CO_TRY(std::move(batch_or));
    left -= batch.sent;
    if (left == 0) break;
    if (batch.error == 0) break;  // the file got shorter while it was sent
    if (batch.error != EAGAIN) co_return std::unexpected(std::strerror(batch.error));
    auto [wait_ec] =
        co_await socket.async_wait(tcp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
    if (wait_ec) co_return std::unexpected(wait_ec.message());
  }
  co_return Result<>{};
}

// The served folders of the data directory, each as the client names it and
// in canonical form once a request names a file in it. Made anew for every
// request, so a folder made, replaced or moved since is served as it is now.
struct ServedFolder {
  std::string given;
  std::optional<std::string> canonical;
  // The canonical folder held open, so the file is opened beneath it.
  FileDescriptor root;
};

std::vector<ServedFolder> served_folders(const fs::path& data_dir) {
  std::vector<ServedFolder> folders;
  for (fs::path folder : {data_dir / "attachments", data_dir / "browser" / "recordings",
                          data_dir / "browser" / "shots"}) {
    folders.push_back({folder.native(), std::nullopt, FileDescriptor()});
  }
  return folders;
}

// What lies after `folder` and a separator in `path`, compared as text.
std::optional<std::string_view> below(std::string_view path, std::string_view folder) {
  while (folder.size() > 1 && folder.back() == '/') folder.remove_suffix(1);
  if (!path.starts_with(folder) || path.size() <= folder.size() + 1 || path[folder.size()] != '/')
    return std::nullopt;
  path.remove_prefix(folder.size());
  while (path.starts_with('/')) path.remove_prefix(1);
  if (path.empty()) return std::nullopt;
  return path;
}

// A file named below a served folder of the data directory, opened beneath
// the folder's canonical form in one call, the kernel keeping it from
// climbing out: no lookup of each component. Anything it will not open that
// way (a link, a climb, a missing file, an old kernel) is left to the whole
// resolution.
std::optional<std::pair<ServedFile, OpenedFile>> open_beneath(const fs::path& data_dir,
                                                              const std::string& wanted) {
  if (wanted.find('\0') != std::string::npos) return std::nullopt;
  std::vector<ServedFolder> folders = served_folders(data_dir);
  for (ServedFolder& folder : folders) {
    auto relative = below(wanted, folder.given);
    if (!relative && folder.canonical) relative = below(wanted, *folder.canonical);
    if (!relative) continue;
    if (!folder.canonical) {
      auto canonical = platform::canonical_path(folder.given);
      if (!canonical) return std::nullopt;
      folder.canonical = canonical->native();
    }
    const std::string& canonical = *folder.canonical;
    if (folder.root.get() < 0) {
      folder.root =
          FileDescriptor(::open(canonical.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (folder.root.get() < 0) return std::nullopt;
    }
    open_how how{};
    how.flags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    std::string name(*relative);
    FileDescriptor fd(static_cast<int>(
        ::syscall(SYS_openat2, folder.root.get(), name.c_str(), &how, sizeof how)));
    if (fd.get() < 0) return std::nullopt;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    OpenedFile opened{std::move(fd), static_cast<std::uint64_t>(st.st_size)};
    return std::pair{ServedFile{canonical, (fs::path(canonical) / name).lexically_normal()},
                     std::move(opened)};
  }
  return std::nullopt;
}

// The head of a 200 or 206 answer, with what of the file it sends; none
// for a range the file cannot satisfy.
std::optional<std::string> reply_head(const fs::path& path, std::uint64_t size,
                                      const ByteRange& range, std::uint64_t& start,
                                      std::uint64_t& length) {
  std::string type = content_type_for(path);
  start = 0;
  length = size;
  switch (range.kind) {
    case ByteRange::Kind::full:
      return "HTTP/1.1 200 OK\r\nContent-Type: " + type +
             "\r\nContent-Length: " + std::to_string(size) + "\r\nAccept-Ranges: bytes\r\n" +
             kServedFileGuards + "Connection: close\r\n\r\n";
    case ByteRange::Kind::partial:
      start = range.start;
      length = range.end - range.start + 1;
      return "HTTP/1.1 206 Partial Content\r\nContent-Type: " + type +
             "\r\nContent-Length: " + std::to_string(length) + "\r\nContent-Range: bytes " +
             std::to_string(range.start) + "-" + std::to_string(range.end) + "/" +
             std::to_string(size) + "\r\nAccept-Ranges: bytes\r\n" + kServedFileGuards +
             "Connection: close\r\n\r\n";
    case ByteRange::Kind::unsatisfiable:
      break;
  }
  return std::nullopt;
}

// The path and token of a "/file" request: the query's, the token of an
// Authorization header first.
void file_query(std::string_view target, std::string& wanted, std::string& token) {
  if (auto query = query_of(target)) {
    for (auto& [key, value] : parse_query(*query)) {
      if (key == "path") wanted = std::move(value);
      if (key == "token" && token.empty()) token = std::move(value);
    }
  }
}

}  // namespace

std::string content_type_for(const fs::path& path) { return attachments::mime_type_for(path); }

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

Result<OpenedFile> open_served_file(const ServedFile& file, bool use_openat2) {
  auto failed = [&file](const char* what, int err) -> Result<OpenedFile> {
    return std::unexpected(with_cause(what + file.path.string(), std::strerror(err)));
  };
  // O_NONBLOCK: a FIFO swapped in opens at once instead of waiting for a
  // writer; it is refused below like anything but a regular file.
  const int flags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
  FileDescriptor root;
  fs::path relative = file.path;
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags);
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  if (!file.root.empty()) {
    root = FileDescriptor(::open(file.root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (root.get() < 0) return failed("could not open ", errno);
    relative = file.path.lexically_relative(file.root);
    how.resolve |= RESOLVE_BENEATH;
  }
  int dir = file.root.empty() ? AT_FDCWD : root.get();
  int fd = -1;
  int err = ENOSYS;
  if (use_openat2) {
    fd = static_cast<int>(::syscall(SYS_openat2, dir, relative.c_str(), &how, sizeof how));
    err = errno;
  }
  if (fd < 0 && openat2_unavailable(err)) {
    FileDescriptor top;
    if (relative.is_absolute()) {
      top = FileDescriptor(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
      dir = top.get();
    }
    fd = open_by_components(dir, relative, flags);
    err = errno;
  }
  if (fd < 0) return failed("could not open ", err);
  OpenedFile opened{FileDescriptor(fd)};
  struct stat st;
  if (::fstat(fd, &st) != 0) return failed("could not read ", errno);
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected("could not open " + file.path.string() + ": not a regular file");
  }
  opened.size = static_cast<std::uint64_t>(st.st_size);
  return opened;
}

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
    std::uint64_t end = size == 0 ? 0 : size - 1;
    if (!last.empty()) {
      auto upper = parse_decimal_u64(last);
      if (!upper) return kFull;
      end = std::min(end, *upper);
    }
    if (*start < size && end >= *start) return {ByteRange::Kind::partial, *start, end};
    return kUnsatisfiable;
  }
  if (!last.empty()) {
    auto n = parse_decimal_u64(last);
    if (!n) return kFull;
    if (size > 0 && *n > 0) return {ByteRange::Kind::partial, *n > size ? 0 : size - *n, size - 1};
    return kUnsatisfiable;
  }
  return kFull;
}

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

std::optional<ServedFile> resolve_served_file_in(const fs::path& data_dir,
                                                 const fs::path& requested) {
  auto file = platform::canonical_path(requested);
  if (!file) return std::nullopt;
  std::error_code ec;
  for (fs::path folder : {data_dir / "attachments", data_dir / "browser" / "recordings",
                          data_dir / "browser" / "shots"}) {
    auto canonical_folder = platform::canonical_path(folder);
    if (!canonical_folder) continue;
    if (inside(*file, *canonical_folder) && fs::is_regular_file(*file, ec))
      return ServedFile{*canonical_folder, *file};
  }
  if (is_served_path(*file)) return ServedFile{{}, *file};
  return std::nullopt;
}

asio::awaitable<std::optional<ServedFile>> resolve_served_file(std::string requested) {
  auto dir = co_await store::resolve_data_dir();
  if (!dir) co_return std::nullopt;
  const fs::path& data_dir = *dir;
  auto job = [&data_dir, &requested] { return resolve_served_file_in(data_dir, requested); };
  auto resolved = co_await runtime::spawn_blocking(std::move(job));
  if (!resolved) co_return std::nullopt;
  co_return std::move(*resolved);
}

asio::awaitable<Result<>> serve_file(beast::tcp_stream& stream, RequestHead head,
                                     std::string_view serve_token) {
  std::string wanted;
  std::string token = head.bearer_token.value_or("");
  file_query(head.path, wanted, token);
  if (!token_matches(token, serve_token))
    co_return co_await write_reply(stream, error_reply("401 Unauthorized"));
  auto dir = co_await store::resolve_data_dir();
  if (!dir) co_return co_await write_reply(stream, error_reply("404 Not Found"));
  // Found and opened in one trip to the blocking pool: the path may lie on
  // a slow disk.
  struct Found {
    std::optional<ServedFile> file;
    Result<OpenedFile> opened = std::unexpected(std::string());
  };
  auto job = [&dir, &wanted] {
    Found found;
    if (auto beneath = open_beneath(*dir, wanted)) {
      found.file = std::move(beneath->first);
      found.opened = std::move(beneath->second);
      return found;
    }
    found.file = resolve_served_file_in(*dir, wanted);
    if (found.file) found.opened = open_served_file(*found.file);
    return found;
  };
  auto found = co_await runtime::spawn_blocking(std::move(job));
  if (!found || !found->file) co_return co_await write_reply(stream, error_reply("404 Not Found"));
  // A file found but not opened ends the route with the cause, no reply.
  if (!found->opened) co_return std::unexpected(found->opened.error());
  const fs::path& path = found->file->path;
  OpenedFile body = std::move(*found->opened);

  std::uint64_t size = body.size;
  ByteRange range = parse_range(head.range, size);
  std::uint64_t start = 0;
  std::uint64_t length = size;
  std::optional<std::string> reply = reply_head(path, size, range, start, length);
  if (!reply) {
    co_return co_await write_reply(
        stream, "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" +
                    std::to_string(size) + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  }
  if (auto written = co_await write_reply(stream, std::move(*reply), length > 0); !written)
    co_return written;
  co_return co_await send_body(stream, body.fd.get(), start, length);
}

}  // namespace nolm::server
