#include "headless_server/command_endpoint.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"
#include "base/os_error.h"
#include "orchestration/caller.h"
#include "orchestration/request_server.h"
#include "platform/local_endpoint.h"
#include "runtime/runtime.h"
#include "shared/endpoint.h"
#include "store/data_dir.h"

namespace nolm::server {
namespace {

using local = asio::local::stream_protocol;

std::unexpected<std::string> create_failed(const fs::path& path, std::string_view cause) {
  return std::unexpected(
      with_cause("could not create the listening socket for " + path.string(), cause));
}

// Only a process of the server's own user may talk to it.
// The socket this process bound, by path and file identity.
struct BoundEndpoint {
  std::mutex lock;
  fs::path path;
  dev_t device = 0;
  ino_t inode = 0;
};

BoundEndpoint& bound_endpoint() {
  static auto* bound = new BoundEndpoint();
  return *bound;
}

bool same_user(int fd) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return false;
  return peer.uid == ::geteuid();
}

}  // namespace

Result<int> open_command_endpoint(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  // Checked first: the probe below answers false for such a path too.
  if (text.size() >= sizeof address.sun_path) {
    return create_failed(path, "the path is longer than a socket address can hold (" +
                                   std::to_string(sizeof address.sun_path - 1) + " bytes)");
  }
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);

  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) {
    if (platform::local_endpoint_answers(path))
      return create_failed(path, os_error_text(EADDRINUSE));
    // A socket nobody answers on was left by a server that died; anything
    // else at the path is not ours to remove, and the bind below says so.
    if (S_ISSOCK(st.st_mode) && ::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return create_failed(path, os_error_text(errno));
    }
  }

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return create_failed(path, os_error_text(errno));
  // Nobody can connect before listen(), so the mode is right before anyone can.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::chmod(path.c_str(), 0600) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    int error = errno;
    ::close(fd);
    return create_failed(path, os_error_text(error));
  }
  if (::lstat(path.c_str(), &st) == 0) {
    auto& bound = bound_endpoint();
    std::lock_guard guard(bound.lock);
    bound.path = path;
    bound.device = st.st_dev;
    bound.inode = st.st_ino;
  }
  return fd;
}

void remove_command_endpoint() {
  auto& bound = bound_endpoint();
  std::lock_guard guard(bound.lock);
  if (bound.path.empty()) return;
  struct stat st;
  // A later server's socket at the same path is not ours.
  if (::lstat(bound.path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == bound.device &&
      st.st_ino == bound.inode)
    ::unlink(bound.path.c_str());
  bound.path.clear();
}

asio::awaitable<void> listen_orchestration_pipe(events::EventSink& sink) {
  auto fail = [](const std::string& error) { log_line("[orchestration err] " + log_safe(error)); };
  auto path = shared::endpoint_path();
  if (!path) {
    fail("could not resolve the socket path");
    co_return;
  }
  if (auto dir = co_await store::resolve_data_dir(); !dir) {
    fail(dir.error());
    co_return;
  }
  auto opened = open_command_endpoint(*path);
  if (!opened) {
    fail(opened.error());
    co_return;
  }
  auto executor = co_await asio::this_coro::executor;
  local::acceptor acceptor(executor);
  boost::system::error_code ec;
  acceptor.assign(local(), *opened, ec);
  if (ec) {
    ::close(*opened);
    fail(with_cause("could not create the listening socket for " + path->string(), ec.message()));
    co_return;
  }

  for (;;) {
    // Every connection is accepted at once: a request waits for room only
    // once its line is read, so clients that send nothing hold up nobody.
    auto strand = asio::make_strand(executor);
    auto [error, socket] =
        co_await acceptor.async_accept(strand, asio::as_tuple(asio::use_awaitable));
    if (error) {
      log_line("[orchestration accept err] " + error.message());
      co_await runtime::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    // Held before anything else, while the process that connected is most
    // likely still there.
    auto peer = orchestration::PeerProcess::of_socket(socket.native_handle());
    if (!same_user(socket.native_handle())) {
      socket.close(ec);
      continue;
    }
    asio::co_spawn(
        strand,
        orchestration::serve_orchestration_connection(std::move(socket), std::move(peer), sink),
        asio::detached);
  }
}

}  // namespace nolm::server
