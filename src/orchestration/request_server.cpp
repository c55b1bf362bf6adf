#include "orchestration/request_server.h"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/log.h"
#include "base/result.h"
#include "base/unicode.h"
#include "bots/bot_list.h"
#include "engine/recording.h"
#include "orchestration/caller.h"
#include "orchestration/dispatch_request.h"
#include "orchestration/listings.h"
#include "orchestration/protocol_version.h"
#include "protocol/envelope.h"
#include "records/subagent_events.h"
#include "runtime/notify.h"
#include "runtime/oneshot.h"
#include "runtime/runtime.h"
#include "store/session_queries.h"

namespace nolm::orchestration {
namespace {

namespace p = protocol;
using local = asio::local::stream_protocol;

struct Limits {
  std::mutex lock;
  RequestServerLimits value;  // guarded by lock
};

Limits& limits() {
  static auto* l = new Limits;
  return *l;
}

struct Rooms {
  std::atomic<std::size_t> served{0};
  runtime::Notify freed;
};

Rooms& rooms() {
  static auto* r = new Rooms;
  return *r;
}

std::optional<std::string> parent_of_request(const p::Request& request) {
  return std::visit(
      [](const auto& r) -> std::optional<std::string> {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, p::CreateSession> || std::is_same_v<T, p::StartDraft>) {
          return r.parent_session_id;
        } else if constexpr (std::is_same_v<T, p::OnMachine>) {
          return parent_of_request(*r.request);
        } else {
          return std::nullopt;
        }
      },
      request);
}

// What the client has sent by now, taken without waiting: a line already
// there needs neither a timer nor a hand-off to another thread. Stops at
// the first "\n", the end of input, the limit or an empty socket.
boost::system::error_code take_sent_bytes(local::socket& socket, std::string& line) {
  boost::system::error_code error;
  socket.non_blocking(true, error);
  if (error) return error;
  while (line.size() < kRequestLineLimit) {
    const std::size_t had = line.size();
    line.resize(std::min(had + 4096, kRequestLineLimit));
    const std::size_t n =
        socket.read_some(asio::buffer(line.data() + had, line.size() - had), error);
    line.resize(had + n);
    if (error || line.find('\n', had) != std::string::npos) break;
  }
  boost::system::error_code ignored;
  socket.non_blocking(false, ignored);
  return error;
}

asio::awaitable<std::pair<boost::system::error_code, std::string>> read_until_newline(
    local::socket& socket, std::string line) {
  auto [error, size] =
      co_await asio::async_read_until(socket, asio::dynamic_buffer(line, kRequestLineLimit), '\n',
                                      asio::as_tuple(asio::use_awaitable));
  (void)size;
  co_return std::pair{error, std::move(line)};
}

// Whether what take_sent_bytes took is all of the request line there will be.
bool whole_line(const std::string& line, const boost::system::error_code& error) {
  return line.find('\n') != std::string::npos || line.size() >= kRequestLineLimit ||
         (error && error != asio::error::would_block);
}

// Whether a line reads as a session listing the way the client writes one,
// its protocol number first. Only a hint: the parsed request decides.
bool reads_as_listing(std::string_view line) {
  if (!line.starts_with("{\"v\":")) return false;
  line.remove_prefix(5);
  while (!line.empty() && line.front() >= '0' && line.front() <= '9') line.remove_prefix(1);
  return line.starts_with(",\"cmd\":\"list_sessions\"");
}

// The request line: up to and including the first "\n", or up to the end
// of input or the limit, after the bytes `line` that take_sent_bytes took
// (with its `error`). A client that sends nothing keeps its task waiting:
// there is no time limit on the line.
asio::awaitable<Result<std::string>> read_request_line(local::socket& socket, std::string line,
                                                       boost::system::error_code error) {
  constexpr std::string_view kFailed = "could not read the request";
  if (!whole_line(line, error))
    std::tie(error, line) = co_await read_until_newline(socket, std::move(line));
  if (error && error != asio::error::eof && error != asio::error::not_found)
    co_return std::unexpected(with_cause(kFailed, error.message()));
  // A full line ends at its first "\n"; whatever came after it is not read.
  if (auto end = line.find('\n'); end != std::string::npos) line.resize(end + 1);
  if (!is_valid_utf8(line)) co_return std::unexpected(with_cause(kFailed, "it is not UTF-8"));
  co_return std::move(line);
}

std::shared_ptr<const std::string> written_answer(const p::Response& answer) {
  return std::make_shared<const std::string>(p::write_response(answer));
}

// The sessions a request names as its sender or its parent are the proven
// caller's, and none for a caller held at the strictest mode: only the user
// at a terminal names them freely. A listing's scope is no claim and stays.
void name_proven_caller(const RequestContext& ctx, p::Request& request) {
  std::visit(
      [&](auto& r) {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, p::OnMachine>) {
          name_proven_caller(ctx, *r.request);
        } else if constexpr (std::is_same_v<T, p::CreateSession> ||
                             std::is_same_v<T, p::CreateDraft> ||
                             std::is_same_v<T, p::StartDraft>) {
          r.parent_session_id = sending_session(ctx, r.parent_session_id);
        } else if constexpr (requires { r.from_session_id; }) {
          r.from_session_id = sending_session(ctx, r.from_session_id);
        }
      },
      request);
}

asio::awaitable<void> prove_into(std::shared_ptr<const PeerProcess> peer,
                                 runtime::OneshotSender<RequestCaller> out) {
  RequestCaller caller = co_await prove_caller(*peer);
  out.send(std::move(caller));
}

// The caller, proven on the runtime's threads from the moment this is
// called: the line is awaited meanwhile, and a listing, which needs no
// caller, does not wait for the proof. The proof holds its own reference
// to the peer, so it may end after the connection does.
runtime::OneshotReceiver<RequestCaller> prove_meanwhile(std::shared_ptr<const PeerProcess> peer) {
  auto [sender, receiver] = runtime::make_oneshot<RequestCaller>();
  asio::co_spawn(runtime::Runtime::global().executor(),
                 prove_into(std::move(peer), std::move(sender)), asio::detached);
  return std::move(receiver);
}

// The answer line's bytes; a listing comes as the listings keep it written.
// Carried out in a room of its own among those served at once. A caller not
// proven yet comes from the proof under way, else is proven here, for a
// request that is no listing after all.
asio::awaitable<std::shared_ptr<const std::string>> answer_line(
    const std::string& line, events::EventSink& sink, const PeerProcess& peer,
    std::optional<RequestCaller> caller,
    std::optional<runtime::OneshotReceiver<RequestCaller>> proving) {
  if (auto accepted = check_protocol_version(line); !accepted)
    co_return written_answer(p::response::Error{accepted.error()});
  auto envelope = p::read_request(line);
  if (!envelope) {
    co_return written_answer(
        p::response::Error{"could not parse the request: " + envelope.error()});
  }
  ConnectionRoom room = co_await wait_for_connection_room();
  if (const auto* listing = std::get_if<p::ListSessions>(&envelope->request))
    co_return co_await written_session_listing(*listing);
  if (!caller && proving) {
    auto proven = co_await proving->recv();
    // Only a runtime going down drops the proof: no claim of the peer is taken.
    if (proven) {
      caller = std::move(*proven);
    } else {
      caller = RequestCaller{.pid = peer.pid(), .session_id = {}, .strictest = true};
    }
  }
  if (!caller) caller = co_await prove_caller(peer);
  RequestContext ctx{sink, std::move(*caller)};
  name_proven_caller(ctx, envelope->request);
  const auto parent = parent_of_request(envelope->request);
  p::Response answer = co_await dispatch_request(ctx, envelope->request);
  if (const auto* created = std::get_if<p::response::Created>(&answer); created && parent)
    co_await note_started_task(*parent, *created, ctx.sink);
  co_return written_answer(answer);
}

// All of `bytes`, or a failure once the client has not taken them within
// the time limit.
asio::awaitable<Result<>> write_answer(local::socket& socket, const std::string& bytes,
                                       std::chrono::milliseconds timeout) {
  using namespace asio::experimental::awaitable_operators;
  constexpr std::string_view kFailed = "could not write the response";
  // As much as the socket takes at once, without waiting: most answers fit
  // its buffer whole and need no timer nor hand-off.
  std::size_t sent = 0;
  {
    boost::system::error_code error;
    socket.non_blocking(true, error);
    while (!error && sent < bytes.size())
      sent += socket.write_some(asio::buffer(bytes.data() + sent, bytes.size() - sent), error);
    boost::system::error_code ignored;
    socket.non_blocking(false, ignored);
    if (error && error != asio::error::would_block)
      co_return std::unexpected(with_cause(kFailed, error.message()));
    if (sent == bytes.size()) co_return Result<>{};
  }
  asio::steady_timer deadline(socket.get_executor(), timeout);
  auto written =
      co_await (asio::async_write(socket, asio::buffer(bytes.data() + sent, bytes.size() - sent),
                                  asio::as_tuple(asio::use_awaitable)) ||
                deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (written.index() != 0) {
    co_return std::unexpected(with_cause(
        kFailed, "the client took no answer within " + std::to_string(timeout.count()) + " ms"));
  }
  auto [error, size] = std::get<0>(written);
  (void)size;
  if (error) co_return std::unexpected(with_cause(kFailed, error.message()));
  co_return Result<>{};
}

}  // namespace

asio::awaitable<void> note_started_task(std::string parent_id, const p::response::Created& created,
                                        events::EventSink& sink) {
  auto parent = co_await store::find_session(parent_id);
  if (!parent || !*parent) co_return;
  auto bot = co_await bots::bot_for_path((*parent)->cwd);
  if (!bot) co_return;
  records::AgentEventPayload started =
      records::TaskStarted{created.session.session_id, created.session.title};
  auto recorded = co_await engine::record_agent_event((*parent)->session_id, (*parent)->harness,
                                                      std::move(started), sink);
  if (!recorded) {
    log_line("[orchestration] could not log task " + log_safe(created.session.session_id) + " in " +
             log_safe(parent_id) + ": " + log_safe(recorded.error()));
  }
}

struct ConnectionRoom::Held {
  ~Held() {
    rooms().served.fetch_sub(1);
    rooms().freed.notify_one();
  }
};

RequestServerLimits request_server_limits() {
  std::lock_guard guard(limits().lock);
  return limits().value;
}

void set_request_server_limits(RequestServerLimits value) {
  std::lock_guard guard(limits().lock);
  limits().value = value;
  rooms().freed.notify_one();
}

asio::awaitable<ConnectionRoom> wait_for_connection_room() {
  for (;;) {
    const std::size_t cap = request_server_limits().max_connections;
    std::size_t served = rooms().served.load();
    if (served < cap && rooms().served.compare_exchange_strong(served, served + 1)) {
      // Two rooms freed while nobody waited leave one permit: pass the
      // other on to the next waiter.
      if (served + 1 < cap) rooms().freed.notify_one();
      co_return ConnectionRoom(std::make_shared<ConnectionRoom::Held>());
    }
    if (served < cap) continue;
    co_await rooms().freed.notified();
  }
}

std::size_t connections_served() { return rooms().served.load(); }

constexpr std::size_t kLongAnswer = 64 * 1024;

static asio::awaitable<std::optional<std::string>> serve_one(
    local::socket& socket, const std::shared_ptr<const PeerProcess>& peer,
    events::EventSink& sink) {
  const auto limits = request_server_limits();
  std::string sent;
  const boost::system::error_code error = take_sent_bytes(socket, sent);
  // The caller's proof starts before the line is awaited, while the peer is
  // most likely still there: a client that exits or hands its socket on
  // before its line is read gains nothing. A listing needs none (it answers
  // anyone of this account alike), and a proof reads /proc for every
  // ancestor of the peer, longer than a listing takes: a listing already
  // there is answered without one, and one still to come does not wait for
  // it. Awaited on its own: g++ 12 destroys a co_await result inside a
  // braced initialiser twice.
  std::optional<RequestCaller> caller;
  std::optional<runtime::OneshotReceiver<RequestCaller>> proving;
  if (!whole_line(sent, error)) {
    proving.emplace(prove_meanwhile(peer));
  } else if (!reads_as_listing(sent)) {
    caller = co_await prove_caller(*peer);
  }
  auto line = co_await read_request_line(socket, std::move(sent), error);
  if (!line) co_return line.error();
  const auto bytes =
      co_await answer_line(*line, sink, *peer, std::move(caller), std::move(proving));
  // Room for a long answer (a listing of hundreds of kilobytes) in one
  // write, rather than many rounds of the client draining the default buffer.
  if (bytes->size() > kLongAnswer) {
    const int room = static_cast<int>(std::min(bytes->size(), limits.answer_buffer));
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
  }
  auto written = co_await write_answer(socket, *bytes, limits.write_timeout);
  if (!written) co_return written.error();
  co_return std::nullopt;
}

asio::awaitable<void> serve_orchestration_connection(local::socket socket, PeerProcess peer,
                                                     events::EventSink& sink) {
  const auto held = std::make_shared<const PeerProcess>(std::move(peer));
  auto failure = co_await serve_one(socket, held, sink);
  boost::system::error_code ignored;
  socket.close(ignored);
  if (failure) log_line("[orchestration conn err] " + log_safe(*failure));
}

}  // namespace nolm::orchestration
