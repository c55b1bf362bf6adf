/*
 * Searches a session's log for the marker of one report, and tells the log's size. Both find the
 * file from the session id and hand the file work to spawn_blocking. A missing log and a failed
 * read both end as false in log_has_report, so false does not prove that the report is absent.
 */
#include "remote/report_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "base/log.h"
#include "runtime/blocking.h"
#include "store/data_dir.h"

namespace nolm::remote {

namespace {

constexpr size_t kPiece = 1 << 20;

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

asio::awaitable<std::optional<fs::path>> report_log_path(std::string session_id) {
  if (!store::check_safe_id(session_id)) co_return std::nullopt;
  auto dir = co_await store::data_subdir("sessions");
  if (!dir) co_return std::nullopt;
  co_return *dir / (session_id + ".jsonl");
}

std::string report_marker(std::string_view report_id) {
  std::string marker = "\"report\":\"";
  marker += report_id;
  // The closing quote keeps an id from matching a longer one that begins with it: ab does not
  // match abc.
  marker += '"';
  return marker;
}

Result<bool> file_holds_from(const fs::path& path, std::string_view marker, uint64_t from) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return false;
    return std::unexpected(errno_text("could not open the log"));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // Returning here also keeps `marker.size() - 1` below from wrapping around at zero.
  if (marker.empty()) return true;
  std::vector<char> buf(kPiece + marker.size());
  size_t kept = 0;  // bytes carried over from the piece before
  auto at = static_cast<off_t>(from);
  for (;;) {
    const ssize_t n = ::pread(fd, buf.data() + kept, kPiece, at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text("could not read the log"));
    }
    if (n == 0) return false;
    at += n;
    const size_t have = kept + static_cast<size_t>(n);
    std::string_view seen(buf.data(), have);
    if (seen.find(marker) != std::string_view::npos) return true;
    // A marker split between two pieces is found once the next one is read.
    kept = std::min(have, marker.size() - 1);
    // With a 36-character id the marker is 47 bytes, so up to 46 bytes move to the front and the
    // next piece is read in behind them. The regions can overlap after a short read, hence
    // memmove.
    std::memmove(buf.data(), buf.data() + have - kept, kept);
  }
}

asio::awaitable<bool> log_has_report(std::string session_id, std::string report_id, uint64_t from) {
  auto path = co_await report_log_path(session_id);
  if (!path) co_return false;
  const std::string marker = report_marker(report_id);
  auto found =
      co_await runtime::spawn_blocking([&] { return file_holds_from(*path, marker, from); });
  if (!found) co_return false;  // the blocking task itself was lost
  if (!*found) {
    log_line("[remote reports log err] " + log_safe(session_id) + ": " + log_safe(found->error()));
    co_return false;
  }
  co_return **found;
}

// Answers 0 for a refused id, a missing log or a failed stat; used as `from`, that means a search
// of the whole log.
asio::awaitable<uint64_t> session_log_size(std::string session_id) {
  auto path = co_await report_log_path(session_id);
  if (!path) co_return 0;
  auto size = co_await runtime::spawn_blocking([&]() -> uint64_t {
    struct stat st;
    if (::stat(path->c_str(), &st) != 0) return 0;
    return static_cast<uint64_t>(st.st_size);
  });
  co_return size.value_or(0);
}

}  // namespace nolm::remote
