#pragma once
// The request server on a socket of the test's data directory, and a client
// that writes one request line to it and reads the answer line.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <memory>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "orchestration/caller.h"
#include "orchestration/request_server.h"
#include "runtime/runtime.h"

namespace nolm::orchestration::testing {

class RequestServer {
 public:
  using local = boost::asio::local::stream_protocol;

  RequestServer(const std::filesystem::path& folder, events::EventSink& sink,
                std::string_view socket_name = "requests.sock")
      : path_((folder / socket_name).string()),
        strand_(boost::asio::make_strand(runtime::Runtime::global().executor())) {
    acceptor_.emplace(strand_, local::endpoint(path_));
    boost::asio::co_spawn(strand_, accept_loop(*acceptor_, sink),
                          [ended = ended_](std::exception_ptr) { ended->set_value(); });
  }
  // The acceptor is closed on its strand, where the loop runs, and goes only
  // once the loop has ended: a loop still between two accepts would
  // otherwise start the next one on an acceptor already gone.
  ~RequestServer() {
    boost::asio::post(strand_, [this] {
      boost::system::error_code ec;
      acceptor_->close(ec);
    });
    ended_->get_future().wait();
  }

  const std::string& path() const { return path_; }

  // Sends the request with its protocol number and answers the reply line
  // as JSON (null when the server closed without one).
  nlohmann::json ask(std::string cmd, nlohmann::json request) const {
    request["v"] = 33;
    request["cmd"] = std::move(cmd);
    const std::string line = request.dump() + "\n";
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // A signal (a child of the test ending) interrupts a call; it is made again.
    for (size_t done = 0; done < line.size();) {
      ssize_t put = ::write(fd, line.data() + done, line.size() - done);
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) break;
      done += static_cast<size_t>(put);
    }
    std::string reply;
    char buffer[4096];
    while (reply.empty() || reply.back() != '\n') {
      ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      reply.append(buffer, static_cast<size_t>(got));
    }
    ::close(fd);
    if (reply.empty()) return nullptr;
    return nlohmann::json::parse(reply);
  }

 private:
  static boost::asio::awaitable<void> accept_loop(local::acceptor& acceptor,
                                                  events::EventSink& sink) {
    for (;;) {
      auto [ec, socket] =
          co_await acceptor.async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return;
      auto peer = PeerProcess::of_socket(socket.native_handle());
      // Served off the strand: connections answer side by side.
      boost::asio::co_spawn(
          runtime::Runtime::global().executor(),
          serve_orchestration_connection(std::move(socket), std::move(peer), sink),
          boost::asio::detached);
    }
  }

  std::string path_;
  boost::asio::strand<boost::asio::any_io_executor> strand_;
  std::shared_ptr<std::promise<void>> ended_ = std::make_shared<std::promise<void>>();
  std::optional<local::acceptor> acceptor_;
};

}  // namespace nolm::orchestration::testing
