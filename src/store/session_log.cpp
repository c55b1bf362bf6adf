#include "store/session_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "records/agent_event.h"
#include "runtime/blocking.h"
#include "runtime/os_error.h"
#include "store/agent_event_lines.h"
#include "store/data_dir.h"
#include "store/durable_write.h"
#include "store/log_file.h"
#include "store/secret_masking.h"
#include "store/session_index.h"
#include "store/session_log_line.h"
#include "store/session_log_text.h"

namespace nolm::store {

namespace {

// A line read only for its number; every other key is skipped unread.
struct SeqLine {
  uint64_t seq = 0;
};
NOLM_JSON_RECORD(SeqLine, "SeqLine", field("seq", &SeqLine::seq))

constexpr size_t kSeqBuffer = 1 << 20;

std::string os_error(int err) { return runtime::os_error_text(err); }

fs::path log_in(const fs::path& sessions, std::string_view session_id) {
  return sessions / (std::string(session_id) + ".jsonl");
}

// The largest seq of the complete lines in `bytes` into `best`.
void max_seq_of_lines(std::string_view bytes, std::optional<uint64_t>& best) {
  std::string scratch;
  std::string_view text = detail::utf8_lossy(bytes, scratch);
  while (!text.empty()) {
    size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto seq = read_log_line(line, [](std::string_view t) { return json::from_str<SeqLine>(t); });
    if (seq && (!best || seq->seq >= *best)) best = seq->seq;
  }
}

}  // namespace

FaultResult<> append_log_line(const fs::path& sessions_dir, const fs::path& log_path,
                              std::string_view line) {
  constexpr int kFlags = O_RDWR | O_APPEND;
  int fd = open_or_create_private(log_path, kFlags);
  if (fd < 0 && errno == ENOENT) {
    // The folder (or the whole data directory) was deleted while running.
    if (auto made = create_private_dirs(sessions_dir); !made)
      return std::unexpected(
          Fault::caused("could not create " + sessions_dir.string(), made.error()));
    fd = open_or_create_private(log_path, kFlags);
  }
  if (fd < 0) return std::unexpected(Fault::caused("failed to open session file", os_error(errno)));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // Appends go to the end whatever the position; the seek only finds the
  // last byte, and fails on an empty file.
  if (::lseek(fd, -1, SEEK_END) >= 0) {
    char last = 0;
    ssize_t n;
    do {
      n = ::read(fd, &last, 1);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
      return std::unexpected(Fault::caused("failed to read session file", os_error(errno)));
    if (n == 0) {
      return std::unexpected(
          Fault::caused("failed to read session file", "failed to fill whole buffer"));
    }
    if (last != '\n' && !write_all_fd(fd, "\n")) {
      return std::unexpected(Fault::caused("failed to write session file", os_error(errno)));
    }
  }
  if (!write_all_fd(fd, line)) {
    return std::unexpected(Fault::caused("failed to write session file", os_error(errno)));
  }
  return {};
}

asio::awaitable<FaultResult<>> append_session_event(records::AgentEvent event) {
  store::mask_known_secrets(event);
  auto dir_or = co_await resolve_data_dir();
  auto dir = CO_TRY(std::move(dir_or));
  // The event's own id reaches the path here without session_log_path, so it
  // gets the same check.
  CO_TRY_VOID(check_log_id(event.session_id));
  fs::path sessions = dir / "sessions";
  fs::path log = log_in(sessions, event.session_id);
  std::string line = agent_event_line(event);
  // The log may sit on a slow or stalled file system (a network home, a full
  // disk): the write must never hold a runtime thread.
  auto job = [&] { return append_log_line(sessions, log, line); };
  auto appended_or = co_await runtime::spawn_blocking(std::move(job));
  auto appended = CO_TRY(std::move(appended_or));
  co_return appended;
}

Result<std::optional<uint64_t>> read_max_seq(LogFile& file) {
  std::string buf(kSeqBuffer, '\0');
  size_t filled = 0;
  std::optional<uint64_t> best;
  while (true) {
    if (filled == buf.size()) buf.resize(buf.size() * 2, '\0');
    auto n = file.read_some(buf.data() + filled, buf.size() - filled);
    if (!n) return std::unexpected(os_error(n.error()));
    if (*n == 0) break;
    // The kept part has no line feed, so only the new bytes can hold one.
    std::string_view fresh(buf.data() + filled, *n);
    filled += *n;
    size_t lf = fresh.rfind('\n');
    if (lf == std::string_view::npos) continue;
    size_t complete = static_cast<size_t>(fresh.data() - buf.data()) + lf + 1;
    max_seq_of_lines(std::string_view(buf.data(), complete), best);
    std::copy(buf.begin() + static_cast<std::ptrdiff_t>(complete),
              buf.begin() + static_cast<std::ptrdiff_t>(filled), buf.begin());
    filled -= complete;
  }
  max_seq_of_lines(std::string_view(buf.data(), filled), best);
  return best;
}

asio::awaitable<Result<uint64_t>> next_event_seq(std::string session_id) {
  auto path_or = co_await session_log_path(std::move(session_id));
  auto path = CO_TRY(std::move(path_or));
  auto job = [&]() -> Result<uint64_t> {
    auto file = LogFile::open_read(path);
    if (!file) {
      if (file.error() == ENOENT) return 0;
      return std::unexpected(with_cause("could not read session file", os_error(file.error())));
    }
    auto max = read_max_seq(*file);
    if (!max) return std::unexpected(with_cause("could not read session file", max.error()));
    return *max ? **max + 1 : 0;
  };
  auto next_or = co_await runtime::spawn_blocking(job);
  auto next = CO_TRY(std::move(next_or));
  co_return next;
}

}  // namespace nolm::store
