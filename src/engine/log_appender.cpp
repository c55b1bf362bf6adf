#include "engine/log_appender.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "runtime/blocking.h"
#include "runtime/os_error.h"
#include "store/agent_event_lines.h"
#include "store/data_dir.h"
#include "store/durable_write.h"
#include "store/session_log.h"

namespace nolm::engine {

namespace {

struct Opened {
  int fd = -1;
  dev_t dev = 0;
  ino_t ino = 0;
};

}  // namespace

LogAppender::~LogAppender() { close(); }

void LogAppender::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool LogAppender::still_current() const {
  struct stat at_path {};
  return ::stat(path_.c_str(), &at_path) == 0 && at_path.st_dev == dev_ && at_path.st_ino == ino_;
}

asio::awaitable<FaultResult<>> LogAppender::append(const records::AgentEvent& event) {
  std::string line = store::agent_event_line(event);
  co_return co_await append_line(event.session_id, std::move(line));
}

asio::awaitable<FaultResult<>> LogAppender::append_line(const std::string& session_id,
                                                        std::string line) {
  // A write to the open file does not wait for the disk (nothing is synced),
  // so it runs here rather than on the blocking pool.
  if (fd_ >= 0 && session_id == session_id_ && still_current()) {
    if (store::write_all_fd(fd_, line)) co_return FaultResult<>{};
    int err = errno;
    // Part of the line may be in the file: the next append mends it.
    close();
    co_return std::unexpected(
        Fault::caused("failed to write session file", runtime::os_error_text(err)));
  }
  close();
  CO_TRY_VOID(store::check_safe_id(session_id));
  auto dir_or = co_await store::resolve_data_dir();
  auto dir = CO_TRY(std::move(dir_or));
  std::filesystem::path sessions = dir / "sessions";
  std::filesystem::path path = sessions / (session_id + ".jsonl");
  Opened opened;
  auto job = [&]() -> FaultResult<> {
    auto appended = store::append_log_line(sessions, path, line);
    if (!appended) return appended;
    // Kept for the next appends; failing to keep it only costs speed.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    struct stat info {};
    if (fd >= 0 && ::fstat(fd, &info) == 0) {
      opened = {fd, info.st_dev, info.st_ino};
    } else if (fd >= 0) {
      ::close(fd);
    }
    return {};
  };
  auto done_or = co_await runtime::spawn_blocking(job);
  auto done = CO_TRY(std::move(done_or));
  if (!done) co_return done;
  fd_ = opened.fd;
  dev_ = opened.dev;
  ino_ = opened.ino;
  session_id_ = session_id;
  path_ = std::move(path);
  co_return FaultResult<>{};
}

}  // namespace nolm::engine
