#include "headless_server/ws_link.h"

#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "analytics/call_counts.h"
#include "analytics/feature_usage.h"
#include "analytics/viewing.h"
#include "app_link/app_hosts.h"
#include "app_link/app_link.h"
#include "base/log.h"
#include "bots/bot_sessions.h"
#include "dispatch/args_reader.h"
#include "dispatch/call.h"
#include "dispatch/dispatch.h"
#include "events/event_sink.h"
#include "headless_server/connection_args.h"
#include "headless_server/forward_pump.h"
#include "headless_server/hello.h"
#include "headless_server/http_reply.h"
#include "headless_server/memory_trim.h"
#include "headless_server/relay.h"
#include "headless_server/repeat_log.h"
#include "headless_server/request_head.h"
#include "headless_server/serve_hub.h"
#include "headless_server/welcome.h"
#include "headless_server/ws_origin.h"
#include "json/codec.h"
#include "json/text_reader.h"
#include "machines/frame_deflate.h"
#include "push/shown_chats.h"
#include "runtime/async_mutex.h"
#include "store/session_index.h"

namespace nolm::server {
namespace {
using machines::raw_deflate;
using machines::raw_deflate_piece;

namespace http = beast::http;
namespace websocket = beast::websocket;
using Socket = websocket::stream<beast::tcp_stream>;

// The one deadline from the link's start to its Hello: the upgrade and the
// first message share it.
constexpr std::chrono::seconds kHelloDeadline{10};
// A Hello is a few hundred bytes: a client that has shown no token yet is
// not given more memory than this.
constexpr std::size_t kHelloMax = 8192;
constexpr std::size_t kCallMax = 16 * 1024 * 1024;
constexpr std::size_t kDeflateFrom = 4096;

// Whether a frame of `size` bytes goes compressed: with "deflate", from
// kDeflateFrom bytes on. Every sending path asks this one rule.
bool deflates(std::size_t size, bool deflate) { return deflate && size >= kDeflateFrom; }

std::string refusal_frame(std::string_view text) {
  return nlohmann::json{{"err", std::string(text)}}.dump(-1, ' ', false,
                                                         nlohmann::json::error_handler_t::replace);
}

asio::awaitable<void> send_text(Socket& ws, std::string_view text, boost::system::error_code& ec) {
  ws.text(true);
  auto [e, n] = co_await ws.async_write(asio::buffer(text.data(), text.size()),
                                        asio::as_tuple(asio::use_awaitable));
  ec = e;
}

// `packed` as binary, or `text` when compression failed.
asio::awaitable<void> send_packed(Socket& ws, std::string_view text,
                                  const std::optional<std::string>& packed,
                                  boost::system::error_code& ec) {
  if (!packed) {
    co_await send_text(ws, text, ec);
    co_return;
  }
  ws.binary(true);
  auto [e, n] = co_await ws.async_write(asio::buffer(*packed), asio::as_tuple(asio::use_awaitable));
  ec = e;
}

asio::awaitable<void> send_frame(Socket& ws, std::string_view text, bool deflate,
                                 boost::system::error_code& ec) {
  co_await send_packed(ws, text, frame_message(text, deflate), ec);
}

// The same rule for a feed frame, compressed once for every client.
asio::awaitable<void> send_feed_frame(Socket& ws, const FeedFrame& frame, bool deflate,
                                      boost::system::error_code& ec) {
  if (!deflates(frame.text().size(), deflate)) {
    co_await send_text(ws, frame.text(), ec);
    co_return;
  }
  co_await send_packed(ws, frame.text(), frame.packed(), ec);
}

// `head`, the shared body and "}" as one frame, in pieces: the body is not
// copied, and compressed it is the one shared piece between the link's own.
asio::awaitable<void> send_shared_answer(Socket& ws, std::string_view head, const SharedBody& body,
                                         bool deflate, boost::system::error_code& ec) {
  constexpr std::string_view kTail = "}";
  if (deflates(head.size() + body.text().size() + kTail.size(), deflate)) {
    const auto& middle = body.packed();
    auto first = raw_deflate_piece(head, false);
    auto last = raw_deflate_piece(kTail, true);
    if (middle && first && last) {
      ws.binary(true);
      const std::array<asio::const_buffer, 3> pieces{asio::buffer(*first), asio::buffer(*middle),
                                                     asio::buffer(*last)};
      auto [e, n] = co_await ws.async_write(pieces, asio::as_tuple(asio::use_awaitable));
      ec = e;
      co_return;
    }
  }
  ws.text(true);
  const std::array<asio::const_buffer, 3> pieces{asio::buffer(head), asio::buffer(body.text()),
                                                 asio::buffer(kTail)};
  auto [e, n] = co_await ws.async_write(pieces, asio::as_tuple(asio::use_awaitable));
  ec = e;
}

// A client can send unreadable frames by the thousand: one line per kind
// and a count.
RepeatLog& unreadable_frames() {
  static RepeatLog* log = new RepeatLog("[serve] unreadable frame: ");
  return *log;
}

asio::awaitable<void> close_quietly(Socket& ws) {
  co_await ws.async_close(websocket::close_reason{}, asio::as_tuple(asio::use_awaitable));
}

// One cancellable call: aborting it stops its body at its next wait and
// keeps its answer from being sent.
struct CallHandle {
  asio::cancellation_signal signal;
  std::atomic<bool> aborted{false};
  asio::any_io_executor executor;
};

void abort_call(const std::shared_ptr<CallHandle>& call) {
  call->aborted = true;
  asio::post(call->executor, [call] { call->signal.emit(asio::cancellation_type::terminal); });
}

// Keyed by the JSON text of a call's id. An entry is removed by its own
// task only, so a newer call under the same key stays cancellable.
class CancelRegistry {
 public:
  // An older entry under the key is released, not stopped.
  void put(const std::string& key, std::shared_ptr<CallHandle> call) {
    std::lock_guard lock(mutex_);
    calls_[key] = std::move(call);
  }
  void remove_own(const std::string& key, const CallHandle* own) {
    std::lock_guard lock(mutex_);
    auto it = calls_.find(key);
    if (it != calls_.end() && it->second.get() == own) calls_.erase(it);
  }
  void cancel(const std::string& key) {
    std::shared_ptr<CallHandle> call;
    {
      std::lock_guard lock(mutex_);
      auto it = calls_.find(key);
      if (it == calls_.end()) return;
      call = std::move(it->second);
      calls_.erase(it);
    }
    abort_call(call);
  }
  void cancel_all() {
    std::map<std::string, std::shared_ptr<CallHandle>> calls;
    {
      std::lock_guard lock(mutex_);
      calls.swap(calls_);
    }
    for (auto& [key, call] : calls) abort_call(call);
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<CallHandle>> calls_;
};

const json::Value* member(const json::Value& object, std::string_view key) {
  for (const auto& [name, value] : object.members()) {
    if (name == key) return &value;
  }
  return nullptr;
}

// The id as the client wrote it when it is a whole number beyond 64 bits,
// which the reader holds as a float: it goes back unchanged. None for any
// other id.
std::optional<std::string> big_integer_id(std::string_view frame) {
  json::TextReader reader(frame);
  std::size_t start = 0;
  std::size_t end = 0;
  auto take = [&]() -> bool {
    (void)reader.peek_kind();
    start = reader.offset();
    if (!reader.skip()) return false;
    end = reader.offset();
    return true;
  };
  if (reader.peek_kind() == json::Kind::Array) {
    if (!reader.begin_array()) return std::nullopt;
    auto more = reader.next_element();
    if (!more || !*more || !take()) return std::nullopt;
  } else {
    if (!reader.begin_object()) return std::nullopt;
    for (;;) {
      std::string_view key;
      auto more = reader.next_key(key);
      if (!more || !*more) return std::nullopt;
      const bool is_id = key == "id";
      if (!reader.begin_value()) return std::nullopt;
      if (is_id) {
        if (!take()) return std::nullopt;
        break;
      }
      if (!reader.skip()) return std::nullopt;
    }
  }
  std::string_view raw = frame.substr(start, end - start);
  while (!raw.empty() &&
         (raw.front() == ' ' || raw.front() == '\t' || raw.front() == '\n' || raw.front() == '\r'))
    raw.remove_prefix(1);
  if (raw.empty() || raw.find_first_not_of("-0123456789") != std::string_view::npos)
    return std::nullopt;
  return std::string(raw);
}

// Asks the current host to reload its list of servers; its answer is not
// needed.
asio::awaitable<void> reload_servers() {
  (void)co_await app_link::forward_to_app("reload_servers", nullptr);
}

// A slash-command listing may run an agent's probe for seconds; one the
// client gave up on ends it (the probe is killed with it).
bool cancellable(std::string_view cmd) {
  return cmd == "get_session_page" || cmd == "get_session_by_id" || cmd == "list_slash_commands";
}

struct SessionIdArgs {
  std::string session_id;
};
NOLM_JSON_RECORD(SessionIdArgs, "Args", field("sessionId", &SessionIdArgs::session_id))

bool is_dictation(std::string_view cmd) {
  return cmd == "cut_transcription" || cmd == "stop_transcription" ||
         cmd == "start_transcription" || cmd == "transcription_level" ||
         cmd == "retry_transcription" || cmd == "cancel_transcription";
}

// Dictation calls say which client asked: "via" is the overlay's mark only.
json::Value dictation_args(json::Value args, bool overlay) {
  std::vector<json::Value::Member> members;
  if (args.kind() == json::Value::Kind::Object) members = std::move(args.members());
  std::erase_if(members, [](const auto& m) { return m.first == "via"; });
  if (overlay) members.emplace_back("via", json::Value::string("devaze"));
  return json::Value::object(std::move(members));
}

asio::awaitable<dispatch::Answer> devaze_links(json::Value args, bool overlay) {
  if (!overlay)
    co_return dispatch::Answer::failure_message(dispatch::unknown_command_text("devaze_links"));
  auto reply = co_await app_link::forward_to_app("devaze_links", args.to_json());
  if (std::holds_alternative<app_link::NoAppHost>(reply)) co_return dispatch::Answer::success("[]");
  if (auto* failure = std::get_if<std::string>(&reply)) {
    co_return dispatch::Answer::failure_message(*failure);
  }
  if (auto* failed = std::get_if<app_link::AppFailure>(&reply)) {
    co_return dispatch::Answer::failure(failed->json_text);
  }
  auto written = app_link::write_json_text(std::get<nlohmann::json>(reply));
  if (!written) co_return dispatch::Answer::failure_message(written.error());
  co_return dispatch::Answer::success(std::move(*written));
}

// A call counted in its connection's answers in flight from the read of its
// frame until its task is gone, whether it ran or not.
class CallSlot {
 public:
  explicit CallSlot(std::shared_ptr<Outbox> outbox) : outbox_(std::move(outbox)) {
    outbox_->call_started();
  }
  CallSlot(CallSlot&& other) noexcept = default;
  CallSlot& operator=(CallSlot&&) = delete;
  ~CallSlot() {
    if (outbox_) outbox_->call_ended();
  }

 private:
  std::shared_ptr<Outbox> outbox_;
};

// The whole session list (about 700 bytes a session) is what every page asks
// for as it opens: a hundred pages at once built a hundred copies side by
// side. They are built one after another instead, each handed to its outbox
// before the next starts.
bool builds_whole_list(std::string_view cmd) { return cmd == "list_session_index_items"; }

runtime::AsyncMutex& whole_list_builds() {
  static auto* builds = new runtime::AsyncMutex();
  return *builds;
}

// The last list built, while any link still holds it: a page that asks the
// same (same arguments, same index) while it waits to be written gets the
// same bytes rather than a copy of its own. Used under whole_list_builds().
struct BuiltList {
  BuiltList(store::SharedSessions from, std::string text)
      : index(std::move(from)), body(std::move(text)) {}
  store::SharedSessions index;  // its address names the index's version
  SharedBody body;
};
struct LastList {
  std::string args;
  std::weak_ptr<const BuiltList> built;
};
LastList& last_list() {
  static auto* last = new LastList();
  return *last;
}

// The list's answer body, shared when the one built last is still held
// and was built from the same index with the same arguments. None when the
// list failed (`failed` holds its answer) or the index could not be read.
asio::awaitable<AnswerBody> shared_list(dispatch::Call& call,
                                        std::optional<dispatch::Answer>& failed) {
  json::Value args = call.args;
  dispatch::sort_members(args);
  std::string key = json::to_string(args);
  auto before = co_await store::load_index();
  if (!before) co_return nullptr;
  LastList& last = last_list();
  if (auto built = last.built.lock(); built && built->index == *before && last.args == key) {
    co_return AnswerBody(built, &built->body);
  }
  auto answer = co_await dispatch::dispatch_command(call.cmd, std::move(call.args),
                                                    events::EventSink::global());
  if (!answer.ok) {
    failed = std::move(answer);
    co_return nullptr;
  }
  auto built = std::make_shared<const BuiltList>(*before, std::move(answer.text));
  // An index that changed while the list was read may or may not be in it:
  // that body is this page's alone.
  auto after = co_await store::load_index();
  last = after && *after == *before ? LastList{std::move(key), built} : LastList{};
  co_return AnswerBody(built, &built->body);
}

asio::awaitable<void> run_command_task(CallSlot, dispatch::Call call, std::string id_text,
                                       bool overlay, std::shared_ptr<Outbox> outbox,
                                       std::shared_ptr<CancelRegistry> registry,
                                       std::shared_ptr<CallHandle> handle, std::string key) {
  if (is_dictation(call.cmd)) call.args = dictation_args(std::move(call.args), overlay);
  std::optional<runtime::AsyncMutex::Guard> building;
  if (builds_whole_list(call.cmd)) building.emplace(co_await whole_list_builds().lock());
  AnswerBody shared;
  std::optional<dispatch::Answer> failed;
  if (building) shared = co_await shared_list(call, failed);
  dispatch::Answer answer;
  if (shared) {
    answer.ok = true;
  } else if (failed) {
    answer = std::move(*failed);
  } else if (call.cmd == "devaze_links") {
    answer = co_await devaze_links(std::move(call.args), overlay);
  } else {
    answer = co_await dispatch::dispatch_command(call.cmd, std::move(call.args),
                                                 events::EventSink::global());
  }
  if (overlay && answer.ok) analytics::track_devaze_command(call.cmd);
  if (handle) {
    registry->remove_own(key, handle.get());
    if (handle->aborted) co_return;
  }
  if (shared) {
    outbox->put_answer("{\"id\":" + id_text + ",\"ok\":", std::move(shared));
    co_return;
  }
  outbox->put_answer(answer_frame(id_text, answer.ok, answer.text));
}

asio::awaitable<void> viewed_elsewhere(CallSlot, dispatch::Call call, std::string id_text,
                                       std::uint64_t connection, std::shared_ptr<Outbox> outbox) {
  auto args =
      dispatch::decode_args_as_given<SessionIdArgs>("viewed_elsewhere", std::move(call.args));
  if (!args) {
    outbox->put_answer(answer_frame(id_text, false, nlohmann::json(args.error()).dump()));
    co_return;
  }
  bool viewed = co_await push::session_viewed_elsewhere(args->session_id, connection);
  outbox->put_answer(answer_frame(id_text, true, viewed ? "true" : "false"));
}

asio::awaitable<void> writer_task(std::shared_ptr<Socket> socket, std::shared_ptr<Outbox> outbox,
                                  bool deflate) {
  Socket& ws = *socket;
  for (;;) {
    auto next = co_await outbox->next();
    if (next.kind == Outbox::Next::done) break;
    if (next.kind == Outbox::Next::lagged) {
      log_line("[serve] client fell " + std::to_string(next.lost) + " events behind; dropping it");
      break;
    }
    boost::system::error_code ec;
    if (next.kind == Outbox::Next::answer && next.answer_body) {
      co_await send_shared_answer(ws, next.answer_text, *next.answer_body, deflate, ec);
    } else if (next.kind == Outbox::Next::answer) {
      co_await send_frame(ws, next.answer_text, deflate, ec);
    } else {
      co_await send_feed_frame(ws, *next.event_text, deflate, ec);
    }
    if (ec) break;
  }
  outbox->close();
  co_await close_quietly(ws);
}

LinkFailure no_hello() { return {LinkFailureKind::no_hello, "no hello in time"}; }

// Reads the upgrade request and answers it: 403 for a foreign origin, else
// the WebSocket accept. The failure when the upgrade did not happen.
asio::awaitable<std::optional<LinkFailure>> upgrade(Socket& ws, beast::flat_buffer& buffer,
                                                    const ConnectionContext& context) {
  http::request_parser<http::empty_body> parser;
  parser.header_limit(kHeadAllowance);
  auto [ec, n] = co_await http::async_read(beast::get_lowest_layer(ws), buffer, parser,
                                           asio::as_tuple(asio::use_awaitable));
  if (ec == beast::error::timeout) co_return no_hello();
  if (ec) co_return "handshake: " + ec.message();
  auto request = parser.release();
  if (auto refused = check_ws_origin(request, context.tunnel_url)) {
    const auto status = static_cast<http::status>(refused->status);
    std::string reply = "HTTP/1.1 " + std::to_string(refused->status) + " " +
                        std::string(http::obsolete_reason(status)) +
                        "\r\nContent-Length: " + std::to_string(refused->body.size()) +
                        "\r\nConnection: close\r\n\r\n" + refused->body;
    co_await write_reply(beast::get_lowest_layer(ws), std::move(reply));
    co_return LinkFailure("handshake: " + refused->body);
  }
  auto [accepted] = co_await ws.async_accept(request, asio::as_tuple(asio::use_awaitable));
  if (accepted == beast::error::timeout) co_return no_hello();
  if (accepted) co_return "handshake: " + accepted.message();
  co_return std::nullopt;
}

}  // namespace

std::string answer_frame(std::string_view id, bool ok, std::string_view result) {
  std::string out;
  out.reserve(id.size() + result.size() + 16);
  if (ok) {
    out.append("{\"id\":").append(id).append(",\"ok\":").append(result).append("}");
  } else {
    out.append("{\"err\":").append(result).append(",\"id\":").append(id).append("}");
  }
  return out;
}

std::optional<std::string> frame_message(std::string_view text, bool deflate) {
  if (!deflates(text.size(), deflate)) return std::nullopt;
  return raw_deflate(text);
}

asio::awaitable<std::expected<void, LinkFailure>> serve_frames(ConnectionContext& context) {
  // An aborted connection must still leave the hub, the hosts and its writer
  // (which holds the socket): its waits end with errors, never by throwing.
  co_await asio::this_coro::throw_if_cancelled(false);
  auto socket = std::make_shared<Socket>(std::move(context.stream));
  Socket& ws = *socket;
  beast::get_lowest_layer(ws).expires_after(kHelloDeadline);
  beast::flat_buffer buffer;
  if (auto failed = co_await upgrade(ws, buffer, context)) co_return std::unexpected(*failed);

  // Pings and pongs are answered and skipped by the library; the first
  // message decides. A larger one is refused from its frame's length, with
  // a close, before its bytes are read.
  buffer.clear();
  ws.read_message_max(kHelloMax);
  auto [read_ec, read_n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
  if (read_ec == beast::error::timeout) co_return std::unexpected(no_hello());
  // No first text frame (a close, the end of the stream, a read error or a
  // binary message) ends the link quietly: there is no client to tell yet.
  if (read_ec || !ws.got_text()) co_return Result<>{};
  beast::get_lowest_layer(ws).expires_never();
  ws.read_message_max(kCallMax);
  std::string first = beast::buffers_to_string(buffer.data());
  buffer.clear();

  if (auto checked = serve_protocol_check(first, *context.serve_token); !checked) {
    boost::system::error_code ignored;
    co_await send_text(ws, refusal_frame(checked.error()), ignored);
    co_await close_quietly(ws);
    co_return Result<>{};
  }
  auto hello = read_hello(first);
  // "via" wins over "forward".
  if (hello->via) {
    co_await serve_relay(ws, *hello);
    co_return Result<>{};
  }
  if (hello->forward) {
    if (auto failed = co_await serve_forward(ws, *hello->forward))
      co_return std::unexpected(*failed);
    co_return Result<>{};
  }

  auto outbox = std::make_shared<Outbox>(co_await asio::this_coro::executor, context.answer_limits);
  std::string live_state = ServeHub::global().admit(outbox);
  const std::uint64_t connection = app_link::next_link_number();
  // A host is listed before its welcome goes: an app that counts itself
  // connected on the welcome and at once sends a request through the
  // command line must have it forwarded to itself, not answered here. Calls
  // forwarded meanwhile wait in the outbox until the writer starts.
  if (hello->host) {
    std::weak_ptr<Outbox> host_outbox = outbox;
    app_link::add_app_host(connection, nlohmann::json{{"browser", hello->host->browser}},
                           [host_outbox](std::string frame) {
                             auto box = host_outbox.lock();
                             return box && box->put_answer(std::move(frame));
                           });
  }
  boost::system::error_code sent;
  co_await send_text(ws, welcome_frame(*context.serve_token), sent);
  if (!sent) co_await send_frame(ws, live_state, hello->deflate, sent);
  if (sent) {
    outbox->close();
    if (hello->host) app_link::remove_host(connection);
    co_return std::unexpected(sent.message());
  }
  live_state.clear();

  auto executor = co_await asio::this_coro::executor;
  const bool overlay = is_devaze_client(std::optional<Hello>(*hello));
  asio::co_spawn(executor, writer_task(socket, outbox, hello->deflate), asio::detached);
  auto registry = std::make_shared<CancelRegistry>();
  if (hello->host) {
    events::EventSink::global().emit("host_changed", nullptr);
    asio::co_spawn(executor, reload_servers(), asio::detached);
  }

  Result<> ended;
  for (;;) {
    // An abort that came between two reads is seen here.
    if ((co_await asio::this_coro::cancellation_state).cancelled() !=
        asio::cancellation_type::none) {
      break;
    }
    // A client that reads nothing would have its answers pile up here: no
    // call is read while its answers in flight are at their limits, and one
    // that takes none of them for the whole patience is let go.
    if (!co_await outbox->wait_for_room()) {
      log_line("[serve] client takes no answers; dropping it");
      boost::system::error_code ignored;
      beast::get_lowest_layer(ws).socket().close(ignored);
      break;
    }
    buffer.clear();
    auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (ec != websocket::error::closed && ec != asio::error::eof &&
          ec != asio::error::operation_aborted) {
        ended = std::unexpected(ec.message());
      }
      break;
    }
    if (!ws.got_text()) continue;
    const std::string_view text(static_cast<const char*>(buffer.data().data()), buffer.size());
    auto frame = json::from_str<json::Value>(text);
    json::Value value = frame ? std::move(*frame) : json::Value::null();
    if (value.kind() == json::Value::Kind::Object) {
      if (member(value, "reply")) {
        app_link::handle_reply(connection, value.to_json());
        continue;
      }
      if (const json::Value* cancel = member(value, "cancel")) {
        json::Value key = *cancel;
        dispatch::sort_members(key);
        registry->cancel(json::to_string(key));
        continue;
      }
    }
    auto call = dispatch::read_call(std::move(value));
    if (!call) {
      std::string error = log_safe(call.error());
      unreadable_frames().note(executor, error, "[serve] unreadable frame: " + error);
      continue;
    }
    std::optional<std::string> big_id;
    if (call->id.kind() == json::Value::Kind::Float) big_id = big_integer_id(text);
    std::string id_text = big_id ? std::move(*big_id) : json::to_string(call->id);
    // The call's task, and all it runs, reads the connection's counts flag.
    auto call_executor = analytics::with_call_counts(asio::make_strand(executor), hello->counts);
    if (call->cmd == "viewed_elsewhere") {
      asio::co_spawn(call_executor,
                     viewed_elsewhere(CallSlot(outbox), std::move(*call), std::move(id_text),
                                      connection, outbox),
                     asio::detached);
      continue;
    }
    if (call->cmd == "set_viewing") {
      auto args = read_viewing_args(std::move(call->args));
      if (args) analytics::record_shown_chats(connection, std::move(*args));
      outbox->put_answer(args ? answer_frame(id_text, true, "null")
                              : answer_frame(id_text, false, nlohmann::json(args.error()).dump()));
      continue;
    }
    if (call->cmd == "set_present") {
      auto set = set_present(connection, std::move(call->args));
      outbox->put_answer(set ? answer_frame(id_text, true, "null")
                             : answer_frame(id_text, false, nlohmann::json(set.error()).dump()));
      continue;
    }
    if (!cancellable(call->cmd)) {
      asio::co_spawn(call_executor,
                     run_command_task(CallSlot(outbox), std::move(*call), std::move(id_text),
                                      overlay, outbox, registry, nullptr, {}),
                     asio::detached);
      continue;
    }
    auto handle = std::make_shared<CallHandle>();
    handle->executor = call_executor;
    std::string key = id_text;
    // Stored before it starts, so a cancel cannot miss it; no lock is held
    // over the start, since a call refused at once ends inside it and
    // removes its own entry.
    registry->put(key, handle);
    // The completion handler holds the handle: the spawned thread keeps its
    // cancellation state inside the signal until after the task's frame is
    // gone, so a signal that died with the task would be written once freed.
    auto slot = handle->signal.slot();
    asio::co_spawn(call_executor,
                   run_command_task(CallSlot(outbox), std::move(*call), std::move(id_text), overlay,
                                    outbox, registry, handle, std::move(key)),
                   asio::bind_cancellation_slot(slot, [handle](std::exception_ptr) {}));
  }

  registry->cancel_all();
  analytics::forget_connection(connection);
  if (hello->host) {
    auto removal = app_link::remove_host(connection);
    if (removal.was_current) {
      events::EventSink::global().emit("host_changed", nullptr);
      if (removal.none_left) {
        events::EventSink::global().emit("boat_alerts", {{"alerts", nlohmann::json::array()}});
      } else {
        asio::co_spawn(executor, reload_servers(), asio::detached);
      }
    }
  }
  outbox->finish_answers();
  // The link's answers and buffers are freed by now or soon after.
  trim_memory_soon();
  co_return ended;
}

}  // namespace nolm::server
