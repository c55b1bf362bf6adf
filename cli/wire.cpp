#include "cli/wire.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include "base/os_error.h"
#include "base/unicode.h"
#include "cli/answer.h"
#include "protocol/envelope.h"
#include "protocol/request_envelope.h"
#include "shared/endpoint.h"

namespace nolm::cli {

namespace {

std::optional<std::string>& machine_cell() {
  static std::optional<std::string> cell;
  return cell;
}

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

std::string not_running() { return "Nolm isn't running. Start the app and try again."; }

std::string connect_failure(std::string_view endpoint, std::string_view cause) {
  return "could not connect to Nolm at " + std::string(endpoint) + ": " + std::string(cause);
}

std::string open_failure(std::string_view endpoint, int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:  // a folder on the way is a file: there is no socket either
    case ECONNREFUSED:
      return not_running();
    case EACCES:
    case EPERM:  // Codex's sandbox refuses the socket with this one
      return "permission denied reaching Nolm at " + std::string(endpoint) +
             ". The app may well be running: a sandbox, or the filesystem permissions on that "
             "path, blocked the connection. If this command is sandboxed, retry this one command "
             "with escalated permissions.";
    default:
      return connect_failure(endpoint, os_error_text(error));
  }
}

// Connects, waiting while the listener's queue is full (a non-blocking
// connect then fails with EAGAIN). The socket stays non-blocking: the
// request goes out with no call between it and the checks, and the app
// finds it there when it looks.
Result<int> open_socket(std::string_view endpoint) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (endpoint.size() >= sizeof address.sun_path) {
    return std::unexpected(
        connect_failure(endpoint, "the path is " + std::to_string(endpoint.size()) +
                                      " bytes long, more than a socket address holds (" +
                                      std::to_string(sizeof address.sun_path - 1) + ")"));
  }
  std::memcpy(address.sun_path, endpoint.data(), endpoint.size());
  for (int retries = 0;; ++retries) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return std::unexpected(connect_failure(endpoint, os_error_text(errno)));
    int rc;
    do {
      rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) return fd;
    const int error = errno;
    ::close(fd);
    if (error == EAGAIN && retries < kBusyRetries) {
      std::this_thread::sleep_for(kBusyWait);
      continue;
    }
    return std::unexpected(open_failure(endpoint, error));
  }
}

// The app must run as this account; checked before a byte is written.
bool same_account(int fd) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return false;
  return size == sizeof peer && peer.uid == ::geteuid();
}

// All of `bytes`, waiting whenever the socket's buffer is full.
Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR)
        return std::unexpected("could not send the request: " + os_error_text(errno));
      continue;
    }
    if (n < 0) return std::unexpected("could not send the request: " + os_error_text(errno));
    if (n == 0)
      return std::unexpected(
          std::string("could not send the request: failed to write whole buffer"));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Bytes up to and including the first "\n", or to the end of the stream,
// read through a buffer of kReadBuffer bytes; the line itself has no limit.
// No time limit: the app answers when it is done or closes the connection.
Result<std::string> read_line(int fd) {
  std::string line;
  char buffer[kReadBuffer];
  while (true) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return std::unexpected("could not read the response: " + os_error_text(errno));
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // The app closing its end counts as the end of the answer.
    if (n < 0 && (errno == ECONNRESET || errno == EPIPE)) return line;
    if (n < 0) return std::unexpected("could not read the response: " + os_error_text(errno));
    if (n == 0) return line;
    const std::string_view got(buffer, static_cast<size_t>(n));
    if (auto end = got.find('\n'); end != std::string_view::npos) {
      line.append(got.substr(0, end + 1));
      return line;
    }
    line.append(got);
  }
}

}  // namespace

void set_target_machine(std::optional<std::string> name) { machine_cell() = std::move(name); }

const std::optional<std::string>& target_machine() { return machine_cell(); }

std::optional<std::string> resolve_endpoint() { return shared::endpoint(); }

namespace {

// The request, wrapped in "on_machine" when a machine is named, and the endpoint.
Result<std::string> endpoint_for(protocol::Request& request) {
  auto endpoint = resolve_endpoint();
  if (!endpoint) return std::unexpected(std::string("could not work out where Nolm is listening"));
  if (const auto& machine = target_machine()) {
    request = protocol::OnMachine{*machine, protocol::Boxed<protocol::Request>(std::move(request))};
  }
  return std::move(*endpoint);
}

Result<std::string> exchange_text(std::string_view endpoint, protocol::Request request) {
  Socket socket(TRY(open_socket(endpoint)));
  if (!same_account(socket.fd())) {
    return std::unexpected(
        connect_failure(endpoint, "another account serves this pipe; nothing was sent"));
  }
  const std::string line = protocol::write_request(protocol::request_envelope(std::move(request)));
  TRY(write_all(socket.fd(), line));
  std::string answer = TRY(read_line(socket.fd()));
  if (!is_valid_utf8(answer)) {
    return std::unexpected(
        std::string("could not read the response: stream did not contain valid UTF-8"));
  }
  if (trim_white_space(answer).empty()) {
    return std::unexpected(std::string("Nolm closed the connection without answering."));
  }
  return answer;
}

}  // namespace

Result<protocol::Response> send_request(protocol::Request request) {
  const std::string endpoint = TRY(endpoint_for(request));
  return send_over_pipe(endpoint, std::move(request));
}

Result<std::string> send_request_text(protocol::Request request) {
  const std::string endpoint = TRY(endpoint_for(request));
  return exchange_text(endpoint, std::move(request));
}

Result<protocol::Response> parse_answer(std::string_view line) {
  auto parsed = read_answer(line);
  if (!parsed) return std::unexpected("could not parse the response: " + parsed.error());
  return parsed;
}

Result<protocol::Response> send_over_pipe(std::string_view endpoint, protocol::Request request) {
  const std::string answer = TRY(exchange_text(endpoint, std::move(request)));
  return parse_answer(answer);
}

}  // namespace nolm::cli
