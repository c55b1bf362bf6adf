/*
 * Dials the relay's bridge over WebSocket, proves the client's key by signing the relay's
 * challenge, then carries visitor streams until the link ends, while a supervisor loop dials
 * again. Once attached, the read loop hands incoming messages to the stream table and certificate
 * handlers, and replies travel back through a control queue and a data queue that a single writer
 * drains. Reader, writer, ticker and wake watcher share one LinkState and run on one strand, so
 * its plain fields need no lock. Whichever of them first calls LinkState::end sets the reason and
 * closes the socket, which makes the others stop. The reader then waits for the other three to
 * finish before its frame, and the socket they refer to, goes away.
 */
#include "relay/connection.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <random>
#include <type_traits>
#include <variant>

#include "base/base64url.h"
#include "base/log.h"
#include "http/http_client.h"
#include "machines/machine_dial.h"
#include "relay/control.h"
#include "relay/frames.h"
#include "relay/streams.h"
#include "relay/support.h"
#include "relay/visitor.h"
#include "relay_bridge/relay_bridge.h"
#include "runtime/on_strand.h"
#include "runtime/queue.h"

namespace nolm::relay {

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Steady = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;

// A client masks what it sends, chunk by chunk, and each chunk goes to TLS
// as its own write: with the 8-byte head of a data frame's message a chunk
// fills one 16 KiB record. Beast's 4 KiB made eight records and eight sends
// of every frame, and a third more CPU per byte.
constexpr size_t kMaskedChunkBytes = 16384 - 8;

// "30", or "0.3" for a limit scaled below a second.
std::string seconds_text(milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000);
  // Adding 1000 keeps the leading zeros of the remainder: 1050 ms gives "1050", cut to "050",
  // trimmed to "05", so the text is "1.05". The trimming loop stops because a remainder of zero
  // has already returned above.
  std::string out = std::to_string(limit.count() / 1000) + ".";
  std::string fraction = std::to_string(1000 + limit.count() % 1000).substr(1);
  while (fraction.back() == '0') fraction.pop_back();
  return out + fraction;
}

void say(const RelayContext& client, std::string_view text) { tunnel_log(client.log_area, text); }

struct BridgeAddress {
  bool tls = true;
  std::string host;
  std::string port;
  std::string target;  // path and query
};

std::optional<BridgeAddress> parse_bridge(std::string_view url) {
  BridgeAddress out;
  if (url.starts_with("wss://")) {
    url.remove_prefix(6);
    out.port = "443";
  } else if (url.starts_with("ws://")) {
    url.remove_prefix(5);
    out.tls = false;
    out.port = "80";
  } else {
    return std::nullopt;
  }
  size_t path = url.find_first_of("/?");
  std::string_view authority = url.substr(0, path);
  out.target = path == std::string_view::npos ? "/" : std::string(url.substr(path));
  if (out.target.starts_with('?')) out.target.insert(0, "/");
  // An IPv6 literal has colons of its own, so the port is looked for only after the closing
  // bracket: "[::1]:9000" gives host "::1" without brackets and port "9000".
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.host = std::string(authority.substr(1, close - 1));
    authority.remove_prefix(close + 1);
    if (authority.starts_with(':')) out.port = std::string(authority.substr(1));
  } else {
    // With no colon, rfind returns npos and substr(0, npos) takes the whole authority as the host,
    // leaving the scheme's default port in place.
    size_t colon = authority.rfind(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) out.port = std::string(authority.substr(colon + 1));
  }
  if (out.host.empty() || out.port.empty()) return std::nullopt;
  return out;
}

// Gives nullopt only when the file cannot be opened; an empty file comes back as an empty string,
// which the caller still passes to the certificate check.
std::optional<std::string> read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// What one connection shares between its reader, its sender, its ticker
// and its wake watcher; all of them run on the connection's strand.
struct LinkState {
  // Set once and never cleared: its presence tells the loops to stop, and its text becomes the
  // reason in the connection's outcome.
  std::optional<std::string> ending;
  bool reconnect_now = false;
  Steady::time_point last_frame = Steady::now();
  // Set while a probe after a network change awaits its answer; whatever frame arrives next clears
  // it through alive().
  std::optional<Steady::time_point> probe_deadline;
  std::shared_ptr<ControlQueue> control = std::make_shared<ControlQueue>();
  std::shared_ptr<DataQueue> data = std::make_shared<DataQueue>(kDataQueueItems);
  std::shared_ptr<Streams> table = std::make_shared<Streams>();
  // The numbers pushed here carry no meaning. Each entry asks the writer for one ping outside its
  // normal cadence.
  std::shared_ptr<runtime::Queue<int>> probes = std::make_shared<runtime::Queue<int>>();
  std::function<void()> close_socket;
  // Certificates.
  bool outstanding = false;
  // When to ask again after a refused certificate. It belongs to this link, while the growing wait
  // itself is kept in the identity and so carries over to the next connection.
  std::optional<Steady::time_point> retry_at;
  Steady::time_point renew_at;

  // The first caller wins. Closing the socket makes the pending read or write fail, and those
  // failures call end() again, so without this guard they would replace the real cause.
  // close_socket is empty until serve_link sets it after the attach.
  void end(std::string text, bool now = false) {
    if (ending) return;
    ending = std::move(text);
    reconnect_now = now;
    if (close_socket) close_socket();
  }
  void alive() {
    last_frame = Steady::now();
    probe_deadline.reset();
  }
};

// Lives in serve_link's frame and holds the client and identity by reference. The ticker uses it
// by reference too, which is one reason serve_link waits for its coroutines before returning.
struct Context {
  const RelayContext& client;
  RelayIdentity& identity;
  std::string hostname;
  uint16_t port = 0;
  std::shared_ptr<LinkState> link;
  std::string certificate_name;  // what certificates are asked for and checked against

  std::chrono::system_clock::time_point now() const {
    return client.now ? client.now() : std::chrono::system_clock::now();
  }
  std::string address() const { return public_url(hostname, port); }
};

// Whether a request went out: not when none could be made or the queue
// is closed.
bool request_certificate(const Context& c) {
  auto csr = make_csr(c.identity.tls_key, c.certificate_name);
  if (!csr) {
    say(c.client, "could not make a CSR: " + csr.error());
    return false;
  }
  say(c.client, "asking the relay for a certificate");
  return c.link->control->try_push(Certify{std::move(*csr)});
}

// Records whether a request is really on its way. If none could be made or queued, the flag stays
// false, so a later recheck is not held back waiting for an answer that cannot come.
void ask_for_certificate(Context& c) { c.link->outstanding = request_certificate(c); }

// After Attached: serve with the stored chain when it is for this name,
// else ask for one (also when it is Due, or Fresh but no configuration can
// be built from it, as after a new TLS key).
void certificate_at_attach(Context& c) {
  // A missing file, a failed check and an unusable certificate all clear the TLS configuration
  // before asking. A certificate that is merely due keeps serving while its replacement is
  // requested, so visitors are not cut off during a renewal.
  auto pem = read_whole(certificate_path(c.identity));
  Result<CertificateCheck> verdict = std::unexpected(std::string("no certificate"));
  if (pem) verdict = check_certificate(*pem, c.certificate_name, c.now());
  if (!verdict || *verdict == CertificateCheck::Unusable) {
    c.identity.set_tls(nullptr);
    return ask_for_certificate(c);
  }
  auto config = tls_server_config(*pem, c.identity.tls_pem);
  c.identity.set_tls(config ? *config : nullptr);
  if (!config || *verdict == CertificateCheck::Due) ask_for_certificate(c);
}

// The renewal asks only for a certificate that is due. A retry after a
// refusal also asks while no configuration is in place: a stored certificate
// that no longer fits the TLS key is not due, yet serves no visitor.
void recheck_certificate(Context& c, bool retry) {
  // One request at a time: the flag is cleared when the relay answers with either a certificate or
  // an error.
  if (c.link->outstanding) return;
  if (needs_certificate(c.identity, c.certificate_name, c.now()) || (retry && !c.identity.tls()))
    ask_for_certificate(c);
}

void on_certificate(Context& c, const Certificate& message) {
  c.link->outstanding = false;
  c.identity.certificate_retry.reset();
  c.link->retry_at.reset();
  // The pending request and the back-off are cleared before the chain is tried, since the relay
  // has answered either way. What follows runs only if the chain installs.
  auto installed = install_certificate(c.identity, message.chain, c.certificate_name, c.now());
  if (!installed) {
    say(c.client, "certificate refused: " + log_safe(installed.error()));
    return;
  }
  if (c.client.on_event)
    c.client.on_event(link_event::CertificateRenewed{*installed});
  else
    say(c.client, "certificate installed, expires " + *installed);
  std::string address = c.address();
  // The attach publishes no address while there is no TLS configuration, so a first certificate is
  // what makes the address visible to status watchers.
  c.client.status->modify([&](RelayStatus& s) { s.address = address; });
}

void on_certificate_error(Context& c, const CertificateError& message) {
  c.link->outstanding = false;
  const milliseconds cap = c.client.times.certificate_backoff_cap;
  // The wait doubles per refusal up to the cap. With the default times the waits run 30, 60, 120,
  // 240, 480 and then 900 seconds, as 960 is cut to the cap. Reading the stored value through min
  // also keeps the very first wait within a smaller cap.
  const milliseconds wait =
      std::min(c.identity.certificate_retry.value_or(c.client.times.certificate_backoff), cap);
  c.link->retry_at = Steady::now() + wait;
  // Stores the wait for the next refusal, not this one. on_certificate resets it, so a later
  // refusal starts from the base again.
  c.identity.certificate_retry = std::min(wait * 2, cap);
  // The status first: what the line tells can be read once it is logged.
  set_certificate_problem(*c.client.status, message.reason);
  say(c.client, "no certificate: " + log_safe(message.reason) + "; asking again in " +
                    seconds_text(wait) + "s");
}

template <class Ws>
asio::awaitable<boost::system::error_code> write_text(Ws& ws, const Control& message) {
  std::string text = control_to_text(message);
  ws.text(true);
  auto [ec, n] = co_await ws.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

// Control first, then data, then pings (every `ping`, and one at once for
// each probe).
template <class Ws>
asio::awaitable<void> relay_writer(Ws& ws, std::shared_ptr<LinkState> link, milliseconds ping) {
  auto executor = co_await asio::this_coro::executor;
  auto next_ping = Steady::now() + ping;
  // After the attach this coroutine is the sole sender of messages, because a Beast stream allows
  // one async_write at a time; the others queue what they want sent. Each pass sends at most one
  // item and starts over at the control queue, so a control message waits behind no more than the
  // one data frame already being written.
  while (!link->ending && !link->control->closed()) {
    boost::system::error_code ec;
    if (auto message = link->control->try_pop()) {
      ec = co_await write_text(ws, *message);
    } else if (auto item = link->data->try_pop()) {
      // The end of a stream travels in the data queue, not the control queue, so that it cannot
      // overtake the bytes queued before it.
      if (item->end) {
        const Control end = End{item->conn};
        ec = co_await write_text(ws, end);
      } else {
        // Header and payload go out as two buffers of one binary message, which spares copying the
        // payload behind its header.
        const auto header = data_frame_header(item->conn);
        const std::array<asio::const_buffer, 2> frame{asio::buffer(header),
                                                      asio::buffer(item->bytes)};
        ws.binary(true);
        std::tie(ec, std::ignore) =
            co_await ws.async_write(frame, asio::as_tuple(asio::use_awaitable));
      }
    } else if (const bool due = Steady::now() >= next_ping; due || link->probes->try_pop()) {
      const websocket::ping_data empty;
      std::tie(ec) = co_await ws.async_ping(empty, asio::as_tuple(asio::use_awaitable));
      // The keep-alive keeps its own cadence: a probe's ping does not move it.
      if (due) {
        next_ping += ping;
        // Adding the interval keeps the schedule from drifting: with 10 s pings, one due at 20 and
        // sent at 21 is followed by one at 30. If the writer was held up past that, say until 35,
        // the next is counted from now, at 45, so missed pings do not go out in a burst.
        if (next_ping <= Steady::now()) next_ping = Steady::now() + ping;
      }
    } else {
      // Nothing to send: sleep until a queue has something or the next ping is due, then choose
      // again from the top, so the order of priority also holds after a wake-up.
      asio::steady_timer timer(executor, next_ping);
      co_await runtime::on_strand(link->control->ready() || link->data->ready() ||
                                  link->probes->ready() ||
                                  timer.async_wait(asio::as_tuple(asio::use_awaitable)));
      continue;
    }
    if (ec) {
      // The writer's own end: the close handshake, bounded, then the queues
      // are closed with what they still hold.
      asio::steady_timer limit(executor, ping);
      co_await runtime::on_strand(
          ws.async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable)) ||
          limit.async_wait(asio::as_tuple(asio::use_awaitable)));
      link->control->close();
      link->data->close();
      link->end("write: " + ec.message());
    }
  }
}

// Silence, the probe's answer and the certificate's schedule, checked a few
// times within the shortest of those limits.
asio::awaitable<void> tick_loop(Context& c) {
  const RelayTimes& times = c.client.times;
  // A tenth of the shorter limit, at least 5 ms. The defaults of 30 s and 5 s give a 500 ms tick,
  // so a limit is noticed about half a second late at worst.
  const auto tick = std::max(milliseconds(5), std::min({times.silence, times.probe}) / 10);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto& link = *c.link;
  while (!link.ending) {
    timer.expires_after(tick);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (link.ending) break;
    auto now = Steady::now();
    // A pending probe's deadline stands in for the silence limit.
    if (link.probe_deadline) {
      if (now >= *link.probe_deadline)
        link.end("no answer " + seconds_text(times.probe) + "s after the network changed");
    } else if (now - link.last_frame >= times.silence) {
      link.end("relay silent " + seconds_text(times.silence) + "s");
    }
    if (link.ending) break;
    // One certificate step per tick, the retry first; a renewal due at the same moment is taken on
    // the next tick. The time is cleared before the recheck so that a retry fires once, and
    // another refusal sets a new one.
    if (link.retry_at && now >= *link.retry_at) {
      link.retry_at.reset();
      recheck_certificate(c, true);
    } else if (now >= link.renew_at) {
      link.renew_at = now + times.renewal;
      recheck_certificate(c, false);
    }
  }
}

// Ends when its wait is cancelled with the link.
asio::awaitable<void> wake_loop(const RelayContext& client, std::shared_ptr<LinkState> link) {
  while (true) {
    const WakeReason reason = co_await next_wake(*client.wake);
    if (link->ending) break;
    say(client, std::string(wake_text(reason)) + ", probing the bridge");
    // A further wake while a probe is pending moves the deadline forward and asks for another
    // ping. The ticker ends the link if nothing at all has arrived by then.
    link->probe_deadline = Steady::now() + client.times.probe;
    link->probes->try_push(0);
  }
}

// Used for the two messages of the attach, before the main read loop runs. Binary messages are
// skipped while the caller's stream timeout keeps counting. An empty result has two meanings, told
// apart by `ec`: set when the read failed, clear when the text did not decode.
template <class Ws>
asio::awaitable<std::optional<Control>> read_control(Ws& ws, beast::flat_buffer& buffer,
                                                     boost::system::error_code& ec) {
  while (true) {
    buffer.clear();
    std::tie(ec, std::ignore) = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::nullopt;
    if (!ws.got_text()) continue;
    co_return decode_control(beast::buffers_to_string(buffer.data()));
  }
}

// Turns the read error into the text of the drop. A close frame gives the relay's reason and code,
// passed through log_safe because the text comes from the other side; a connection cut without one
// reads "eof".
std::string read_ending(const boost::system::error_code& ec, const websocket::close_reason& why) {
  if (ec == websocket::error::closed) {
    if (why.code == websocket::close_code::none) return "closed by relay: ";
    return "closed by relay: " + log_safe(std::string(why.reason.data(), why.reason.size())) +
           " (" + std::to_string(why.code) + ")";
  }
  if (ec == asio::error::eof || ec == beast::http::error::end_of_stream) return "eof";
  return "read: " + ec.message();
}

// Takes one connection through its whole life on an open-ended path: connect, challenge, attach,
// serve, tear down. Failures before the attach return directly, as no coroutine has been started
// yet. After it, each way out must pass through the teardown at the end, because the spawned
// coroutines refer to `ws` and to locals of this frame.
template <class Ws>
asio::awaitable<ConnectionOutcome> serve_link(Ws& ws, const RelayContext& client,
                                              RelayIdentity& identity, const BridgeAddress& bridge,
                                              asio::any_io_executor outer) {
  auto executor = co_await asio::this_coro::executor;
  const RelayTimes& times = client.times;
  auto& lowest = beast::get_lowest_layer(ws);
  // An attempt lasts from before its connect: a slow one counts as long.
  const auto started = Steady::now();
  auto lasted = [&] { return Steady::now() - started; };
  auto outcome = [&](std::string text) -> ConnectionOutcome {
    return Dropped{std::move(text), lasted()};
  };
  // A stop closes the socket on this strand, wherever the connection stands;
  // the hook outlives this frame, so it reaches the socket through `alive`.
  struct Closable {
    std::optional<std::function<void()>> close;
  };
  auto closable = std::make_shared<Closable>();
  closable->close = [&lowest] {
    boost::system::error_code ignored;
    lowest.socket().shutdown(tcp::socket::shutdown_both, ignored);
    lowest.socket().close(ignored);
  };
  // Runs on each return path. It removes the hook from the stop switch and empties the shared
  // closure, so a close that was already posted finds nothing to call once the socket is gone.
  struct Unhook {
    std::shared_ptr<StopSwitch> stop;
    std::shared_ptr<Closable> closable;
    ~Unhook() {
      if (stop) stop->on_stop(nullptr);
      closable->close.reset();
    }
  } unhook{client.stop, closable};
  bool stop_seen = false;
  if (client.stop) {
    client.stop->on_stop([executor, closable] {
      asio::post(executor, [closable] {
        if (closable->close) (*closable->close)();
      });
    });
    // Asked after the hook is in place: a stop that came earlier is seen here, and one that comes
    // later reaches the hook, so none falls between the two.
    stop_seen = client.stop->stopped();
  }
  if (stop_seen) co_return outcome("stopped");

  // Connect: TCP, TLS with the relay's name checked, the WebSocket upgrade.
  // The connect limit counts from before the name is resolved.
  const auto connect_deadline = Steady::now() + times.connect;
  tcp::resolver resolver(executor);
  asio::steady_timer resolve_limit(executor, connect_deadline);
  auto resolved = co_await runtime::on_strand(
      resolver.async_resolve(bridge.host, bridge.port, asio::as_tuple(asio::use_awaitable)) ||
      resolve_limit.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (resolved.index() == 1) co_return outcome("connect timed out");
  auto [rec, addresses] = std::get<0>(std::move(resolved));
  if (rec) co_return outcome("connect: " + rec.message());
  lowest.expires_at(connect_deadline);
  auto [cec, endpoint] =
      co_await lowest.async_connect(addresses, asio::as_tuple(asio::use_awaitable));
  auto connect_failed = [&](const boost::system::error_code& ec) {
    return outcome(ec == beast::error::timeout ? "connect timed out" : "connect: " + ec.message());
  };
  if (cec) co_return connect_failed(cec);
  if constexpr (std::is_same_v<Ws, machines::TlsWs>) {
    if (auto tec = co_await machines::tls_handshake(ws.next_layer(), bridge.host))
      co_return connect_failed(tec);
  }
  // Named, not built in the co_await's expression: g++ 12 frees such
  // temporaries twice.
  std::string host_header = bridge.host;
  // The port is named in the Host header only when it differs from the scheme's default, as HTTP
  // expects.
  if (bridge.port != (bridge.tls ? "443" : "80")) host_header += ":" + bridge.port;
  auto [hec] =
      co_await ws.async_handshake(host_header, bridge.target, asio::as_tuple(asio::use_awaitable));
  if (hec) co_return connect_failed(hec);
  ws.read_message_max(kMaxMessageBytes);
  ws.write_buffer_bytes(kMaskedChunkBytes);

  // The challenge, skipping what comes before its text.
  beast::flat_buffer buffer;
  boost::system::error_code ec;
  lowest.expires_after(times.challenge);
  auto first = co_await read_control(ws, buffer, ec);
  if (ec == beast::error::timeout) co_return outcome("challenge timed out");
  auto* challenge = first ? std::get_if<Challenge>(&*first) : nullptr;
  // A failed read, text that does not decode and a control message of another kind all end here.
  if (!challenge) co_return outcome("no challenge");
  std::string signature = sign(identity.identity, attach_message(challenge->nonce));
  const Control attach = Attach{1, base64url_encode(public_key_bytes(identity.identity)),
                                base64url_encode(signature), client.version};
  lowest.expires_after(times.attach);
  if (auto wec = co_await write_text(ws, attach)) co_return outcome("write: " + wec.message());
  // The answer has its whole limit from the end of the send.
  lowest.expires_after(times.attach);
  auto answer = co_await read_control(ws, buffer, ec);
  if (ec == beast::error::timeout) co_return outcome("attach timed out");
  if (auto* refused = answer ? std::get_if<AttachError>(&*answer) : nullptr) {
    std::string reason = log_safe(refused->code) + ": " + log_safe(refused->message);
    // These two refusals would be the same on the next try, so they end the supervisor for good.
    // Other codes count as a drop and are tried again after the back-off.
    if (refused->code == "bad_protocol" || refused->code == "not_allowed")
      co_return Stop{std::move(reason)};
    co_return outcome(std::move(reason));
  }
  auto* attached = answer ? std::get_if<Attached>(&*answer) : nullptr;
  if (!attached) co_return outcome("no attach answer");
  // Lifts the stream's expiry, which would otherwise end a healthy link once the attach limit ran
  // out. From here the ticker judges silence instead.
  lowest.expires_never();

  Context c{
      client,
      identity,
      attached->hostname,
      attached->port,
      std::make_shared<LinkState>(),
      client.certificate_name ? client.certificate_name(attached->hostname) : attached->hostname};
  auto link = c.link;
  link->renew_at = Steady::now() + times.renewal;
  link->close_socket = [&lowest] {
    boost::system::error_code ignored;
    lowest.socket().shutdown(tcp::socket::shutdown_both, ignored);
    lowest.socket().close(ignored);
  };
  // Pings and pongs are handled inside async_read and do not make it return, so without this
  // callback an idle link would look silent although its pings are answered.
  ws.control_callback([link](websocket::frame_type, beast::string_view) { link->alive(); });
  if (client.on_event)
    client.on_event(link_event::Connected{attached->id, {c.address()}});
  else
    say(client, "connected as " + log_safe(attached->id) + " on relay " +
                    log_safe(attached->instance) + ", serving " + log_safe(c.address()));
  certificate_at_attach(c);
  // Must follow certificate_at_attach, which decides whether a TLS configuration exists: the
  // address is published only if visitors can be served at it now.
  client.status->set(RelayStatus{
      RelayState::Attached, identity.tls() ? std::optional<std::string>(c.address()) : std::nullopt,
      std::nullopt, attached->hostname});
  if (client.stop && client.stop->stopped()) link->end("stopped");

  // Each of the three spawned coroutines pushes one entry as it finishes, however it ends; the
  // teardown counts them.
  auto finished = std::make_shared<runtime::Queue<int>>();
  auto note_done = [finished](std::exception_ptr) { finished->try_push(0); };
  // The writer ends the link itself with "write: …"; one that stops any
  // other way leaves the link with nothing to send on.
  asio::co_spawn(executor, relay_writer(ws, link, times.ping),
                 [finished, link](std::exception_ptr) {
                   link->end("writer ended");
                   finished->try_push(0);
                 });
  asio::co_spawn(executor, tick_loop(c), note_done);
  // The wake watcher waits on the client's wake slot, which closing the socket does not disturb,
  // so it needs a cancellation signal of its own.
  asio::cancellation_signal stop_waking;
  asio::co_spawn(executor, wake_loop(client, link),
                 asio::bind_cancellation_slot(stop_waking.slot(), note_done));

  VisitorLink visitors{.executor = outer,
                       .route = client.route,
                       .log_area = client.log_area,
                       .on_event = client.on_event,
                       .identity = &identity,
                       .hostname = attached->hostname,
                       .table = link->table,
                       .control = link->control,
                       .data = link->data,
                       .target = client.target,
                       .max_visitors = times.max_visitors,
                       .tls_timeout = times.tls_handshake};
  while (!link->ending) {
    buffer.clear();
    auto [rec2, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    if (rec2) {
      // When another coroutine closed the socket, this read fails as a result. end() then keeps
      // the earlier reason and the read error is dropped.
      link->end(read_ending(rec2, ws.reason()));
      break;
    }
    link->alive();
    // The message as it lies in the buffer, until the next read: a received
    // payload is copied only into its stream's chunk.
    const std::string_view bytes(static_cast<const char*>(buffer.cdata().data()),
                                 buffer.cdata().size());
    if (!ws.got_text()) {
      auto frame = decode_data_frame(bytes);
      // A false result is answered with a Reset for that one stream; the link and its other
      // streams carry on. A frame that does not decode is skipped.
      if (frame && !deliver_data(*link->table, frame->conn, frame->payload))
        link->control->try_push(Reset{frame->conn, "window exceeded"});
      continue;
    }
    auto message = decode_control(bytes);
    if (!message) continue;
    std::visit(
        [&](auto& m) {
          using M = std::decay_t<decltype(m)>;
          if constexpr (std::is_same_v<M, Open>) {
            open_visitor(visitors, m);
          } else if constexpr (std::is_same_v<M, Window>) {
            add_window(*link->table, m.conn, m.bytes);
          } else if constexpr (std::is_same_v<M, End>) {
            end_stream(*link->table, m.conn);
          } else if constexpr (std::is_same_v<M, Reset>) {
            reset_stream(*link->table, m.conn);
          } else if constexpr (std::is_same_v<M, Certificate>) {
            on_certificate(c, m);
          } else if constexpr (std::is_same_v<M, CertificateError>) {
            on_certificate_error(c, m);
          } else if constexpr (std::is_same_v<M, Drain>) {
            // The second argument marks the drop as drained, so the supervisor reconnects without
            // a delay.
            link->end("relay drained: " + log_safe(m.reason), true);
          }
        },
        *message);
  }

  // Streams and queues are closed first so that waiting visitors and the writer are released, then
  // the socket and the wake watcher. The ticker has no cancellation and leaves at its next tick,
  // so the wait below can last up to one tick. Returning before all three have reported would
  // leave them using a destroyed stream.
  close_all_streams(*link->table);
  link->control->close();
  link->data->close();
  link->probes->close();
  link->close_socket();
  stop_waking.emit(asio::cancellation_type::all);
  for (int i = 0; i < 3; ++i) co_await finished->pop();
  // `ending` is set on every path here: the read loop leaves either because it was set or right
  // after setting it.
  co_return Dropped{*link->ending, lasted(), link->reconnect_now};
}

asio::awaitable<ConnectionOutcome> dial_and_serve(const RelayContext& client,
                                                  RelayIdentity& identity,
                                                  const BridgeAddress& bridge,
                                                  asio::any_io_executor outer) {
  auto executor = co_await asio::this_coro::executor;
  if (bridge.tls) {
    // Per connection, so a changed trust file counts from the next attempt.
    asio::ssl::context context(asio::ssl::context::tls_client);
    // With these versions off, TLS 1.2 is the oldest the client accepts.
    context.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                        asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                        asio::ssl::context::no_tlsv1_1);
    boost::system::error_code ignored;
    // A configured extra CA file takes the place of the system's default trust paths; the two are
    // not combined. Load errors are not reported here, but as peers are still verified, a missing
    // root shows up as a failed handshake.
    if (std::string trusted = http::extra_ca_file(); !trusted.empty())
      context.load_verify_file(trusted, ignored);
    else
      context.set_default_verify_paths(ignored);
    context.set_verify_mode(asio::ssl::verify_peer);
    machines::TlsWs ws(beast::tcp_stream(executor), context);
    co_return co_await serve_link(ws, client, identity, bridge, outer);
  }
  machines::PlainWs ws{beast::tcp_stream(executor)};
  co_return co_await serve_link(ws, client, identity, bridge, outer);
}

}  // namespace

// The caller's executor is taken before moving onto the link's strand and is passed down for the
// visitors. An address that does not parse counts as a drop with zero duration, not as a final
// stop.
asio::awaitable<ConnectionOutcome> connect_and_serve(const RelayContext& client,
                                                     RelayIdentity& identity,
                                                     const std::string& bridge_url) {
  auto bridge = parse_bridge(bridge_url);
  if (!bridge) co_return Dropped{"connect: not a WebSocket address"};
  auto outer = co_await asio::this_coro::executor;
  co_return co_await runtime::on_strand(dial_and_serve(client, identity, *bridge, outer));
}

// Runs until a stop from outside, a final refusal or keys that cannot be loaded. The identity is
// loaded once and reused for each attempt, so an installed certificate and the certificate
// back-off survive a reconnect.
asio::awaitable<void> relay_supervisor(RelayContext client) {
  auto& status = *client.status;
  auto loaded = load_relay_identity(client.folder);
  if (!loaded) {
    say(client, "could not start: " + loaded.error());
    status.modify([&](RelayStatus& s) {
      s.state = RelayState::Stopped;
      s.message = loaded.error();
    });
    co_return;
  }
  RelayIdentity& identity = **loaded;
  identity.certificate_file = client.certificate_file;
  auto stopped = [&] { return client.stop && client.stop->stopped(); };
  // Ended from outside. The relay's own client says nothing and leaves its
  // last status for the watchers, whose waits end as the watch closes; a
  // tunnel tells its own "stopped" event.
  auto end_stopped = [&] {
    if (!client.on_event) return status.close();
    client.on_event(link_event::Stopped{});
    status.set(RelayStatus{RelayState::Stopped, std::nullopt, std::nullopt});
  };
  const std::string bridge = relay_bridge::relay_bridge_url(client.relay);
  const RelayTimes& times = client.times;
  // A supplied draw is reduced to 0..999, the same range as the built-in generator, which is kept
  // per thread so that threads do not share its state.
  auto draw = [&]() -> uint32_t {
    if (client.draw) return client.draw() % 1000;
    thread_local std::mt19937 random{std::random_device{}()};
    return std::uniform_int_distribution<uint32_t>(0, 999)(random);
  };
  auto executor = co_await asio::this_coro::executor;
  uint32_t attempt = 0;
  while (true) {
    if (stopped()) co_return end_stopped();
    if (client.on_event)
      client.on_event(link_event::Connecting{attempt});
    else
      say(client, "connecting to " + redact_url(bridge) + ", attempt " + std::to_string(attempt));
    ConnectionOutcome outcome = co_await connect_and_serve(client, identity, bridge);
    // Checked before the outcome is read: a stop closes the socket, which looks like an ordinary
    // drop and would otherwise be reported as one with a reconnect to follow.
    if (stopped()) co_return end_stopped();
    if (auto* stop = std::get_if<Stop>(&outcome)) {
      status.set(RelayStatus{RelayState::Stopped, std::nullopt, stop->reason});
      if (client.on_event)
        client.on_event(link_event::Stopped{stop->reason});
      else
        say(client, "stopped: " + stop->reason);
      co_return;
    }
    const Dropped& end = std::get<Dropped>(outcome);
    // A long connection starts the back-off over. After three quick failures the count is 3, but
    // if the fourth connection lasts 40 s, past the default 30 s, its delay is computed for
    // attempt 0 and the next try is number 1.
    if (end.lasted >= times.lasting) attempt = 0;
    milliseconds delay{0};
    if (!end.drained)
      delay = reconnect_delay(attempt, draw(), times.reconnect_base, times.reconnect_cap);
    // Stops at the largest value, because wrapping to 0 would start the back-off over.
    if (attempt < std::numeric_limits<uint32_t>::max()) ++attempt;
    if (client.on_event) {
      client.on_event(link_event::Dropped{end.reason});
      client.on_event(link_event::Reconnecting{delay.count(), attempt});
    } else {
      say(client,
          "dropped after " +
              std::to_string(std::chrono::duration_cast<std::chrono::seconds>(end.lasted).count()) +
              "s: " + end.reason + "; reconnecting in " + std::to_string(delay.count()) + "ms");
    }
    // The address stays as it was until the next attach answers another.
    status.modify([&](RelayStatus& s) {
      s.state = RelayState::Retrying;
      s.message = end.reason;
    });
    asio::steady_timer timer(executor, delay);
    // Without a stop switch a fresh one stands in that nobody triggers, so the wait below keeps
    // the same three branches.
    auto stop = client.stop ? client.stop : std::make_shared<StopSwitch>();
    // The delay ends early on a network wake or a stop. A wake goes straight to the next attempt
    // with the count unchanged; a stop is picked up by the check at the top of the loop.
    auto woke = co_await runtime::on_strand(timer.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                                            next_wake(*client.wake) || stop->wait());
    if (woke.index() == 1)
      say(client, std::string(wake_text(std::get<1>(woke))) + ", reconnecting now");
  }
}

}  // namespace nolm::relay
