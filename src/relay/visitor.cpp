#include "relay/visitor.h"

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>
#include <variant>
#include <vector>

#include "base/log.h"
#include "relay/support.h"
#include "runtime/on_strand.h"
#include "runtime/runtime.h"

namespace nolm::relay {

namespace {

using tcp = asio::ip::tcp;
using TlsStream = asio::ssl::stream<MemoryPipe&>;
// Each way of the copy between the visitor's TLS and the local server.
constexpr size_t kCopyBuffer = 8192;
// Each way of the in-memory pipe.
constexpr size_t kPipeBytes = 65536;

void queue_reset(const VisitorLink& link, uint32_t conn, std::string reason) {
  link.control->try_push(Reset{conn, std::move(reason)});
}

std::string split_port(std::string_view target, std::string& host) {
  size_t colon = target.rfind(':');
  if (colon == std::string_view::npos) {
    host = std::string(target);
    return "";
  }
  host = std::string(target.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return std::string(target.substr(colon + 1));
}

asio::awaitable<Result<tcp::socket>> connect_local(const std::string& target) {
  auto executor = co_await asio::this_coro::executor;
  const std::string context = "connect " + target;
  std::string host;
  std::string port = split_port(target, host);
  // A literal address is used as it is; only a name goes to the resolver
  // (one thread for the whole process, which a crowd of visitors would queue on).
  std::vector<tcp::endpoint> endpoints;
  boost::system::error_code literal_ec;
  auto literal = asio::ip::make_address(host, literal_ec);
  char* port_end = nullptr;
  unsigned long port_number = std::strtoul(port.c_str(), &port_end, 10);
  if (!literal_ec && !port.empty() && *port_end == '\0' && port_number <= 65535) {
    endpoints.emplace_back(literal, static_cast<uint16_t>(port_number));
  } else {
    tcp::resolver resolver(executor);
    auto [resolve_ec, addresses] =
        co_await resolver.async_resolve(host, port, asio::as_tuple(asio::use_awaitable));
    if (resolve_ec) co_return std::unexpected(with_cause(context, resolve_ec.message()));
    for (const auto& entry : addresses) endpoints.push_back(entry.endpoint());
  }
  std::string last = "could not resolve to any address";
  for (const auto& endpoint : endpoints) {
    tcp::socket socket(executor);
    auto [ec] = co_await socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
    if (!ec) {
      boost::system::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      co_return socket;
    }
    last = ec.message();
  }
  co_return std::unexpected(with_cause(context, last));
}

bool clean_end(const boost::system::error_code& ec) {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

// Visitor to local: the end shuts the local side's writing.
asio::awaitable<Result<void>> copy_in(TlsStream& tls, tcp::socket& local) {
  std::vector<char> buffer(kCopyBuffer);
  while (true) {
    auto [ec, n] =
        co_await tls.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (n > 0) {
      auto [wec, written] = co_await asio::async_write(local, asio::buffer(buffer.data(), n),
                                                       asio::as_tuple(asio::use_awaitable));
      if (wec) co_return std::unexpected(with_cause("copy", wec.message()));
    }
    if (clean_end(ec)) {
      boost::system::error_code ignored;
      local.shutdown(tcp::socket::shutdown_send, ignored);
      co_return Result<void>{};
    }
    if (ec) co_return std::unexpected(with_cause("copy", ec.message()));
  }
}

// Local to visitor: the end shuts the pipe's writing, which the bridge
// turns into End; TLS has no half-close that every visitor takes.
asio::awaitable<Result<void>> copy_out(tcp::socket& local, TlsStream& tls, MemoryPipe& pipe) {
  std::vector<char> buffer(kCopyBuffer);
  while (true) {
    auto [ec, n] =
        co_await local.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (n > 0) {
      auto [wec, written] = co_await asio::async_write(tls, asio::buffer(buffer.data(), n),
                                                       asio::as_tuple(asio::use_awaitable));
      if (wec) co_return std::unexpected(with_cause("copy", wec.message()));
    }
    if (ec == asio::error::eof) {
      boost::system::error_code ignored;
      pipe.shutdown(MemoryPipe::shutdown_send, ignored);
      co_return Result<void>{};
    }
    if (ec) {
      // A local server that reset the connection answers nothing more, and
      // the visitor waiting for its answer would hold the other copy open.
      boost::system::error_code ignored;
      pipe.shutdown(MemoryPipe::shutdown_both, ignored);
      co_return std::unexpected(with_cause("copy", ec.message()));
    }
  }
}

// Shuts the pipe down once `limit` has passed, which ends any wait on it (a
// TLS handshake cannot be cancelled part-way). Whichever of the limit and the
// wait ends first settles it: a limit reached as the wait ended must not shut
// down a pipe that is already being served.
class PipeDeadline {
 public:
  // The pipe outlives a limit that comes first: the wait it ends is still
  // being awaited then.
  PipeDeadline(MemoryPipe& pipe, std::chrono::milliseconds limit)
      : timer_(pipe.get_executor(), limit) {
    timer_.async_wait([settled = settled_, pipe = &pipe](boost::system::error_code ec) {
      if (ec || settled->exchange(true)) return;
      boost::system::error_code ignored;
      pipe->shutdown(MemoryPipe::shutdown_both, ignored);
    });
  }
  // True when the limit came first.
  bool settle() {
    timer_.cancel();
    return settled_->exchange(true);
  }

 private:
  std::shared_ptr<std::atomic<bool>> settled_ = std::make_shared<std::atomic<bool>>(false);
  asio::steady_timer timer_;
};

asio::awaitable<Result<void>> handshake_within(TlsStream& tls, MemoryPipe& pipe,
                                               std::chrono::milliseconds limit) {
  PipeDeadline deadline(pipe, limit);
  auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::server,
                                           asio::as_tuple(asio::use_awaitable));
  if (deadline.settle()) co_return std::unexpected(std::string("TLS handshake timed out"));
  if (ec) co_return std::unexpected(with_cause("TLS handshake", ec.message()));
  co_return Result<void>{};
}

// A pipe closed while the visitor still sends fails the bridge's next write
// of its bytes, and the relay would get Reset where End is due. Bytes may still be
// on their way (a request sent right after the handshake), so one read of
// what is there is not enough: end this side, then discard what comes until
// the bridge closes the pipe, for `limit` at most.
asio::awaitable<void> end_and_discard(MemoryPipe& pipe, std::chrono::milliseconds limit) {
  boost::system::error_code ignored;
  pipe.shutdown(MemoryPipe::shutdown_send, ignored);
  PipeDeadline deadline(pipe, limit);
  char unread[4096];
  while (true) {
    auto [ec, n] =
        co_await pipe.async_read_some(asio::buffer(unread), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
  }
  deadline.settle();
}

asio::awaitable<void> run_visitor(VisitorLink link, uint32_t conn, std::string peer,
                                  StreamHandle handle, TlsConfig config, MemoryPipe near,
                                  MemoryPipe far, std::string target) {
  using namespace asio::experimental::awaitable_operators;
  std::optional<std::expected<BridgeDone, BridgeError>> bridged;
  auto bridge = [&]() -> asio::awaitable<void> {
    bridged = co_await bridge_stream(near, handle, *link.table, link.control, link.data);
    // Whatever ended the stream ends the TLS side's pipe too.
    boost::system::error_code ignored;
    near.close(ignored);
  };
  Result<void> served;
  auto serve = [&]() -> asio::awaitable<void> {
    served = co_await serve_visitor(std::move(far), config, target, link.tls_timeout);
  };
  auto bridging = bridge();
  auto serving = serve();
  co_await runtime::on_strand(std::move(bridging) && std::move(serving));
  std::optional<std::string> why;
  if (!served) {
    why = log_safe(served.error());
  } else if (bridged && !*bridged) {
    why = log_safe(bridged->error().log_form());
  }
  if (link.on_event) {
    link.on_event(link_event::VisitorClosed{conn, why});
  } else if (why) {
    tunnel_log(link.log_area,
               "visitor " + std::to_string(conn) + " from " + log_safe(peer) + " closed: " + *why);
  }
  if (link.on_closed) link.on_closed(conn);
}

}  // namespace

asio::awaitable<Result<void>> serve_visitor(MemoryPipe pipe, TlsConfig config, std::string target,
                                            std::chrono::milliseconds tls_timeout) {
  TlsStream tls(pipe, *config);
  if (auto shaken = co_await handshake_within(tls, pipe, tls_timeout); !shaken) co_return shaken;
  auto connected = co_await connect_local(target);
  if (!connected) {
    co_await end_and_discard(pipe, tls_timeout);
    co_return std::unexpected(std::move(connected).error());
  }
  tcp::socket local = std::move(*connected);
  using namespace asio::experimental::awaitable_operators;
  auto in = copy_in(tls, local);
  auto out = copy_out(local, tls, pipe);
  auto [inward, outward] = co_await runtime::on_strand(std::move(in) && std::move(out));
  if (!inward) co_return inward;
  co_return outward;
}

void open_visitor(const VisitorLink& link, const Open& open) {
  std::string target = link.target;
  if (link.route) {
    auto routed = link.route(open.sni, link.hostname);
    if (!routed) return queue_reset(link, open.conn, "not this server's name");
    target = std::move(*routed);
  } else if (open.sni != link.hostname) {
    return queue_reset(link, open.conn, "not this server's name");
  }
  TlsConfig config = link.identity->tls();
  if (!config) return queue_reset(link, open.conn, "no certificate yet");
  // A relay could open streams without end; each one costs a task and
  // three descriptors.
  if (link.table->size() >= link.max_visitors)
    return queue_reset(link, open.conn, "too many visitors");
  if (link.on_event)
    link.on_event(link_event::VisitorArrived{open.conn, log_safe(open.peer)});
  else
    tunnel_log(link.log_area,
               "visitor " + std::to_string(open.conn) + " from " + log_safe(open.peer));
  StreamHandle handle = relay_open_stream(*link.table, open.conn);
  // The whole visitor (its TLS, pipe, bridge and local socket) runs on one
  // of the one-thread loops: on the shared threads every hop of every record
  // between them woke another thread.
  auto loop = runtime::loop_for(link.executor);
  MemoryPipe near(loop), far(loop);
  connect_pair(near, far, kPipeBytes);
  auto task = run_visitor(link, open.conn, open.peer, std::move(handle), std::move(config),
                          std::move(near), std::move(far), std::move(target));
  asio::co_spawn(loop, std::move(task), asio::detached);
}

}  // namespace nolm::relay
