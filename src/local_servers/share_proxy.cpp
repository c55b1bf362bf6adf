#include "local_servers/share_proxy.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <cerrno>
#include <map>
#include <utility>

#include "runtime/on_strand.h"
#include "runtime/runtime.h"

namespace nolm::local_servers {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
constexpr size_t kBridgeBuffer = 8192;  // each way of an upgraded exchange
constexpr size_t kBodyBuffer = 65536;
constexpr size_t kPipeBytes = 1 << 20;

}  // namespace

void LinkCell::set(std::string link) {
  std::lock_guard lock(lock_);
  if (!link_) link_ = std::move(link);
}

std::optional<std::string> LinkCell::get() const {
  std::lock_guard lock(lock_);
  return link_;
}

struct ShareProxy::State {
  std::string local_address;
  uint16_t port = 0;
  std::shared_ptr<LinkCell> link;
  ProxyOptions options;
  asio::strand<asio::any_io_executor> accept_strand;
  // Every visitor connection of the share runs on this one loop: a
  // browser's connections then wake one thread that often finds several of
  // them ready, where a loop each woke a sleeping thread for every read.
  asio::any_io_executor loop;
  std::shared_ptr<tcp::acceptor> acceptor;  // used on accept_strand
  std::atomic<size_t> open{0};

  std::mutex lock;  // guards the two below
  bool stopped = false;
  std::map<uint64_t, std::function<void()>> closers;
  uint64_t next = 0;

  explicit State(asio::any_io_executor executor) : accept_strand(asio::make_strand(executor)) {}

  // Registers what closes a connection; false (and nothing kept) once stopped.
  std::optional<uint64_t> track(std::function<void()> closer) {
    std::lock_guard l(lock);
    if (stopped) return std::nullopt;
    closers.emplace(next, std::move(closer));
    return next++;
  }
  void untrack(uint64_t id) {
    std::lock_guard l(lock);
    closers.erase(id);
  }
  void stop() {
    std::map<uint64_t, std::function<void()>> closing;
    {
      std::lock_guard l(lock);
      if (stopped) return;
      stopped = true;
      closing.swap(closers);
    }
    // The close holds the listener: the accept loop may end, and the last
    // owner drop the state, before it runs.
    asio::post(accept_strand, [acceptor = acceptor] {
      boost::system::error_code ignored;
      acceptor->close(ignored);
    });
    for (auto& [id, close] : closing) close();
  }
};

namespace {

// A kernel pipe that answers' bodies are spliced through; read is -1 when
// none could be made, and bodies are then copied.
struct Pipe {
  int read = -1, write = -1;
  size_t capacity = 0;
  static Pipe make() {
    Pipe pipe;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return pipe;
    pipe.read = fds[0];
    pipe.write = fds[1];
    // A larger pipe moves more in each pair of calls; the default stays
    // when the system refuses.
    int size = ::fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(kPipeBytes));
    if (size <= 0) size = ::fcntl(fds[1], F_GETPIPE_SZ);
    pipe.capacity = size > 0 ? static_cast<size_t>(size) : 4096;
    return pipe;
  }
  Pipe() = default;
  Pipe(Pipe&& other) noexcept
      : read(std::exchange(other.read, -1)),
        write(std::exchange(other.write, -1)),
        capacity(other.capacity) {}
  Pipe& operator=(Pipe&&) = delete;
  ~Pipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
};

// A visitor's connection: its socket and the one to the development server,
// both used on the connection's loop only.
struct Connection {
  explicit Connection(tcp::socket socket) : visitor(std::move(socket)) {}
  tcp::socket visitor;
  std::optional<tcp::socket> upstream;
  std::optional<Pipe> pipe;  // made for the first large body

  void close() {
    boost::system::error_code ignored;
    visitor.shutdown(tcp::socket::shutdown_both, ignored);
    visitor.close(ignored);
    if (upstream) {
      upstream->shutdown(tcp::socket::shutdown_both, ignored);
      upstream->close(ignored);
    }
  }
};

// A kept connection the server has closed (or sent bytes on unasked) is not
// used again.
bool upstream_gone(tcp::socket& socket) {
  char byte;
  ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
  return true;
}

// Every address of "localhost" in turn: a server on "::1" only is reached too.
asio::awaitable<std::optional<tcp::socket>> connect_localhost(uint16_t port) {
  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  auto [rec, addresses] = co_await resolver.async_resolve("localhost", std::to_string(port),
                                                          asio::as_tuple(asio::use_awaitable));
  if (rec) co_return std::nullopt;
  for (const auto& entry : addresses) {
    tcp::socket socket(executor);
    auto [ec] =
        co_await socket.async_connect(entry.endpoint(), asio::as_tuple(asio::use_awaitable));
    if (ec) continue;
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    co_return std::move(socket);
  }
  co_return std::nullopt;
}

// The bytes of a response's head, as a serializer writes them.
std::optional<std::string> head_text(http::response<http::buffer_body>& response) {
  http::serializer<false, http::buffer_body> serializer{response};
  serializer.split(true);
  std::string text;
  boost::system::error_code ec;
  while (!ec && !serializer.is_header_done()) {
    serializer.next(ec, [&](boost::system::error_code&, const auto& buffers) {
      for (auto piece : beast::buffers_range_ref(buffers))
        text.append(static_cast<const char*>(piece.data()), piece.size());
      serializer.consume(beast::buffer_bytes(buffers));
    });
  }
  if (ec) return std::nullopt;
  return text;
}

// Writes the head the parser read and then its body as it arrives.
template <bool isRequest>
asio::awaitable<bool> pass_message(tcp::socket& out, tcp::socket& in, beast::flat_buffer& buffer,
                                   http::parser<isRequest, http::buffer_body>& parser) {
  http::serializer<isRequest, http::buffer_body> serializer{parser.get()};
  auto [hec, hn] =
      co_await http::async_write_header(out, serializer, asio::as_tuple(asio::use_awaitable));
  if (hec) co_return false;
  // No body (a GET, most answers to one): nothing more to write, and no
  // chunk buffer to clear for it.
  if (parser.is_done() && !parser.chunked()) co_return true;
  std::vector<char> chunk(kBodyBuffer);
  do {
    auto& body = parser.get().body();
    if (!parser.is_done()) {
      body.data = chunk.data();
      body.size = chunk.size();
      auto [ec, n] =
          co_await http::async_read(in, buffer, parser, asio::as_tuple(asio::use_awaitable));
      if (ec == http::error::need_buffer) ec = {};
      if (ec) co_return false;
      body.size = chunk.size() - body.size;
      body.data = chunk.data();
      body.more = !parser.is_done();
    } else {
      body.data = nullptr;
      body.size = 0;
    }
    auto [wec, wn] =
        co_await http::async_write(out, serializer, asio::as_tuple(asio::use_awaitable));
    if (wec == http::error::need_buffer) wec = {};
    if (wec) co_return false;
  } while (!parser.is_done() && !serializer.is_done());
  co_return true;
}

// Moves `length` bytes from `in` to `out` through `pipe` within the kernel;
// false when either side failed or `in` ended first. Neither socket is
// read by anything else meanwhile, so both may be left non-blocking.
asio::awaitable<bool> splice_body(tcp::socket& out, tcp::socket& in, const Pipe& pipe,
                                  uint64_t length) {
  boost::system::error_code ec;
  in.native_non_blocking(true, ec);
  if (!ec) out.native_non_blocking(true, ec);
  if (ec) co_return false;
  while (length > 0) {
    const size_t most = static_cast<size_t>(std::min<uint64_t>(length, pipe.capacity));
    ssize_t got = ::splice(in.native_handle(), nullptr, pipe.write, nullptr, most,
                           SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (got == 0) co_return false;
    if (got < 0) {
      if (errno != EAGAIN) co_return false;
      auto [wec] =
          co_await in.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
      if (wec) co_return false;
      continue;
    }
    length -= static_cast<uint64_t>(got);
    // The share's other connections run on this loop too: after a pipeful
    // they get their turn, even while both sockets keep up.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    for (size_t left = static_cast<size_t>(got); left > 0;) {
      ssize_t put = ::splice(pipe.read, nullptr, out.native_handle(), nullptr, left,
                             SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (put < 0 && errno != EAGAIN) co_return false;
      if (put > 0) {
        left -= static_cast<size_t>(put);
        continue;
      }
      auto [wec] =
          co_await out.async_wait(tcp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
      if (wec) co_return false;
    }
  }
  co_return true;
}

// A body of known length passes as it comes: first what came with the
// head, in one write with the head itself (two writes cost a small answer
// a second wake-up on each side), then straight from one socket to the
// other, spliced where a pipe could be had. Through the parser each piece
// was copied once more into a body buffer.
asio::awaitable<bool> pass_sized_body(tcp::socket& out, tcp::socket& in, beast::flat_buffer& buffer,
                                      const std::string& head, uint64_t length,
                                      std::optional<Pipe>& pipe) {
  const size_t first = static_cast<size_t>(std::min<uint64_t>(length, buffer.size()));
  const std::array<asio::const_buffer, 2> together{asio::buffer(head),
                                                   asio::buffer(buffer.data(), first)};
  auto [ec, n] = co_await asio::async_write(out, together, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return false;
  buffer.consume(first);
  length -= first;
  if (length == 0) co_return true;
  if (length >= kBodyBuffer && !pipe) pipe.emplace(Pipe::make());
  if (pipe && pipe->read >= 0) co_return co_await splice_body(out, in, *pipe, length);
  std::vector<char> chunk(kBodyBuffer);
  while (length > 0) {
    const size_t most = static_cast<size_t>(std::min<uint64_t>(length, chunk.size()));
    auto [rec, got] = co_await in.async_read_some(asio::buffer(chunk.data(), most),
                                                  asio::as_tuple(asio::use_awaitable));
    if (rec) co_return false;
    auto [wec, wn] = co_await asio::async_write(out, asio::buffer(chunk.data(), got),
                                                asio::as_tuple(asio::use_awaitable));
    if (wec) co_return false;
    length -= got;
  }
  co_return true;
}

// One way of an upgraded exchange: an end becomes a shutdown of the other
// side's writing; an error closes both, which ends the other way too.
asio::awaitable<void> copy_way(tcp::socket& from, tcp::socket& to) {
  char buffer[kBridgeBuffer];
  while (true) {
    auto [ec, n] =
        co_await from.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (n > 0) {
      auto [wec, written] = co_await asio::async_write(to, asio::buffer(buffer, n),
                                                       asio::as_tuple(asio::use_awaitable));
      if (wec) break;
    }
    boost::system::error_code ignored;
    if (ec == asio::error::eof) {
      to.shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
    if (ec) break;
  }
  boost::system::error_code ignored;
  from.close(ignored);
  to.close(ignored);
}

asio::awaitable<void> bridge_upgrade(Connection& conn, beast::flat_buffer& from_visitor,
                                     beast::flat_buffer& from_upstream) {
  using namespace asio::experimental::awaitable_operators;
  tcp::socket& upstream = *conn.upstream;
  // What either side sent right behind its head goes first.
  if (from_visitor.size() > 0) {
    auto [ec, n] = co_await asio::async_write(upstream, from_visitor.data(),
                                              asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    from_visitor.consume(from_visitor.size());
  }
  if (from_upstream.size() > 0) {
    auto [ec, n] = co_await asio::async_write(conn.visitor, from_upstream.data(),
                                              asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    from_upstream.consume(from_upstream.size());
  }
  co_await runtime::on_strand(copy_way(conn.visitor, upstream) && copy_way(upstream, conn.visitor));
}

// A head that does not come in time ends the connection. One timer for the
// connection, set again only when it fires: set and cancelled around each
// head, it cost every small request a call to the kernel and a wake-up.
struct HeadLimit {
  static constexpr auto kNone = std::chrono::steady_clock::time_point::max();
  HeadLimit(asio::any_io_executor executor, std::chrono::milliseconds limit)
      : timer(std::move(executor)), limit(limit) {}
  asio::steady_timer timer;  // runs on the connection's loop, like its reads
  std::chrono::milliseconds limit;
  std::chrono::steady_clock::time_point due = kNone;  // of the head awaited now
};

void watch_heads(std::shared_ptr<HeadLimit> head, std::shared_ptr<Connection> conn) {
  const auto now = std::chrono::steady_clock::now();
  head->timer.expires_at(head->due == HeadLimit::kNone ? now + head->limit : head->due);
  head->timer.async_wait([head, conn](boost::system::error_code ec) {
    if (ec) return;
    if (head->due != HeadLimit::kNone && head->due <= std::chrono::steady_clock::now()) {
      conn->close();
      return;
    }
    watch_heads(head, conn);
  });
}

asio::awaitable<void> serve_share_connection(std::shared_ptr<ShareProxy::State> state,
                                             std::shared_ptr<Connection> conn) {
  auto executor = co_await asio::this_coro::executor;
  const std::string host = "localhost:" + std::to_string(state->port);
  const std::string origin = "http://" + host;
  // Beast reads into what the buffer has room for, at least 512 bytes: a
  // buffer left to grow by itself read a large body some 400 bytes a call.
  beast::flat_buffer from_visitor, from_upstream;
  from_visitor.reserve(kBodyBuffer);
  from_upstream.reserve(kBodyBuffer);
  auto head_limit = std::make_shared<HeadLimit>(executor, state->options.head);
  watch_heads(head_limit, conn);
  while (true) {
    http::request_parser<http::buffer_body> request_parser;
    request_parser.body_limit(boost::none);
    head_limit->due = std::chrono::steady_clock::now() + state->options.head;
    auto [rec, rn] = co_await http::async_read_header(conn->visitor, from_visitor, request_parser,
                                                      asio::as_tuple(asio::use_awaitable));
    head_limit->due = HeadLimit::kNone;
    if (rec) break;
    auto& request = request_parser.get();
    request.set(http::field::host, host);
    if (auto o = request.find(http::field::origin); o != request.end()) {
      auto link = state->link->get();
      if (link && o->value() == *link) request.set(http::field::origin, origin);
    }
    const bool upgrade = request.find(http::field::upgrade) != request.end();
    const bool keep_alive = request.keep_alive();
    const bool head_only = request.method() == http::verb::head;
    // The proxy says go on itself: a server's 100 would come while the body
    // is still being waited for.
    const bool expects = beast::iequals(request[http::field::expect], "100-continue");
    if (expects) request.erase(http::field::expect);

    if (conn->upstream && upstream_gone(*conn->upstream)) {
      boost::system::error_code ignored;
      conn->upstream->close(ignored);
      conn->upstream.reset();
      from_upstream.clear();
    }
    if (!conn->upstream) {
      if (state->options.still_served && !co_await state->options.still_served()) break;
      auto dialled = co_await connect_localhost(state->port);
      if (!dialled) break;
      conn->upstream = std::move(*dialled);
    }
    if (expects) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [ec, n] = co_await asio::async_write(conn->visitor, asio::buffer(kContinue),
                                                asio::as_tuple(asio::use_awaitable));
      if (ec) break;
    }
    if (!co_await pass_message(*conn->upstream, conn->visitor, from_visitor, request_parser)) break;

    http::response_parser<http::buffer_body> response_parser;
    response_parser.body_limit(boost::none);
    if (head_only) response_parser.skip(true);
    auto [hec, hn] = co_await http::async_read_header(
        *conn->upstream, from_upstream, response_parser, asio::as_tuple(asio::use_awaitable));
    if (hec) break;
    auto& response = response_parser.get();
    if (response.result_int() == 101 && upgrade) {
      http::serializer<false, http::buffer_body> head{response};
      auto [wec, wn] = co_await http::async_write_header(conn->visitor, head,
                                                         asio::as_tuple(asio::use_awaitable));
      if (wec) break;
      co_await bridge_upgrade(*conn, from_visitor, from_upstream);
      break;
    }
    const bool kept = response.keep_alive();
    const auto length = response_parser.content_length();
    if (!response_parser.is_done() && length && !response_parser.chunked()) {
      auto head = head_text(response);
      if (!head) break;
      if (!co_await pass_sized_body(conn->visitor, *conn->upstream, from_upstream, *head, *length,
                                    conn->pipe))
        break;
    } else if (!co_await pass_message(conn->visitor, *conn->upstream, from_upstream,
                                      response_parser)) {
      break;
    }
    if (!kept || !keep_alive) break;
  }
  head_limit->timer.cancel();
  conn->close();
}

asio::awaitable<void> accept_visitors(std::shared_ptr<ShareProxy::State> state) {
  while (true) {
    // A connection runs on a one-thread loop: on the shared threads every
    // read and write of a body was handed to another thread.
    const auto& loop = state->loop;
    auto [ec, socket] =
        co_await state->acceptor->async_accept(loop, asio::as_tuple(asio::use_awaitable));
    // Closed by a stop, or accepting failed: either way the proxy ends, its
    // listener closed and every visitor connection with it.
    if (ec) {
      state->stop();
      co_return;
    }
    if (state->open.load() >= state->options.max_connections) {
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    // A head and its body go out as two writes: without this each small
    // answer would wait for the visitor's delayed acknowledgement.
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto conn = std::make_shared<Connection>(std::move(socket));
    auto id = state->track([loop, conn] { asio::post(loop, [conn] { conn->close(); }); });
    if (!id) {
      conn->close();
      co_return;
    }
    ++state->open;
    asio::co_spawn(loop, serve_share_connection(state, conn),
                   [state, id = *id](std::exception_ptr) {
                     state->untrack(id);
                     --state->open;
                   });
  }
}

}  // namespace

ShareProxy::ShareProxy(std::shared_ptr<State> state) : state_(std::move(state)) {}
ShareProxy::~ShareProxy() { state_->stop(); }
const std::string& ShareProxy::local_address() const { return state_->local_address; }
size_t ShareProxy::connections() const { return state_->open.load(); }

Result<std::unique_ptr<ShareProxy>> serve_shared_port(std::shared_ptr<LinkCell> link, uint16_t port,
                                                      ProxyOptions options) {
  auto state = std::make_shared<ShareProxy::State>(runtime::Runtime::global().executor());
  state->port = port;
  state->link = std::move(link);
  state->options = std::move(options);
  state->loop = runtime::Runtime::global().loop_executor();
  state->acceptor = std::make_shared<tcp::acceptor>(state->accept_strand);
  boost::system::error_code ec;
  auto& acceptor = *state->acceptor;
  acceptor.open(tcp::v4(), ec);
  if (!ec) acceptor.bind({asio::ip::make_address_v4("127.0.0.1"), 0}, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  tcp::endpoint local;
  if (!ec) local = acceptor.local_endpoint(ec);
  if (ec) return std::unexpected(with_cause("could not listen", ec.message()));
  state->local_address = "127.0.0.1:" + std::to_string(local.port());
  asio::co_spawn(state->accept_strand, accept_visitors(state), [](std::exception_ptr) {});
  return std::make_unique<ShareProxy>(state);
}

}  // namespace nolm::local_servers
