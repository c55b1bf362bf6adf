#include "headless_server/serve_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "base/unicode.h"
#include "headless_server/request_head.h"
#include "platform/local_endpoint.h"
#include "runtime/runtime.h"
#include "shared/file_locks.h"
#include "shared/process_alive.h"

namespace nolm::server {
namespace {

constexpr int kPredecessorChecks = 300;
constexpr auto kPredecessorPause = std::chrono::milliseconds(100);
constexpr auto kLockRetryPause = std::chrono::milliseconds(50);

// The open "serve.lock"; never closed, so the lock ends with the process.
int g_lock_fd = -1;

asio::awaitable<void> wait_for_predecessor() {
  const char* value = std::getenv("NOLM_RESTART_AFTER");
  if (!value || !is_valid_utf8(value)) co_return;
  auto pid = parse_restart_after(value);
  if (!pid) co_return;
  ::unsetenv("NOLM_RESTART_AFTER");
  for (int check = 0; check < kPredecessorChecks; ++check) {
    if (!shared::process_alive(*pid)) co_return;
    co_await runtime::sleep_for(kPredecessorPause);
  }
}

// The lock taken on `fd` now; false while another open of the file holds it.
bool try_lock(int fd) {
  int locked;
  do {
    locked = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  return locked == 0;
}

// Whether a live process took the lock on `lock`: /proc/locks names the
// taker of a flock, even while only a child it forked holds it.
bool taker_alive(const fs::path& lock) {
  for (std::uint32_t pid : shared::flock_holders(lock))
    if (shared::process_alive(pid)) return true;
  return false;
}

}  // namespace

std::optional<std::uint32_t> parse_restart_after(std::string_view text) {
  auto value = parse_decimal_u64(text);
  if (!value || *value > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

asio::awaitable<Result<>> take_serve_lock(fs::path dir, std::chrono::milliseconds patience) {
  co_await wait_for_predecessor();
  fs::path lock_path = dir / "serve.lock";
  // Close-on-exec: an agent that inherited the lock would keep it after the
  // server is gone and block every later start.
  int fd = ::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0)
    co_return std::unexpected(with_cause("could not open serve.lock", std::strerror(errno)));
  const auto deadline = std::chrono::steady_clock::now() + patience;
  bool locked = try_lock(fd);
  // Tried again only while the server that took the lock is dead: a child it
  // forked may hold the descriptor a moment after a kill. A live one (a
  // server running, or one still ending) refuses the start at once.
  while (!locked && !taker_alive(lock_path) && std::chrono::steady_clock::now() < deadline) {
    co_await runtime::sleep_for(kLockRetryPause);
    locked = try_lock(fd);
  }
  if (!locked) {
    ::close(fd);
    co_return std::unexpected("a Nolm server is already running on " + dir.string());
  }
  fs::path socket = dir / "nolm.sock";
  if (platform::local_endpoint_answers(socket)) {
    ::close(fd);
    co_return std::unexpected("a Nolm is already running on " + dir.string() + " (" +
                              socket.string() +
                              " answers). Quit it, or start nolm-serve with NOLM_HOME set to a "
                              "directory of its own.");
  }
  g_lock_fd = fd;
  co_return Result<>{};
}

}  // namespace nolm::server
