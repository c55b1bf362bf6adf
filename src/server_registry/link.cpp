// The server link: the reader that serves an open WebSocket of one entry,
// its writer, the retry wait, the local server's address and call_server.
#include <algorithm>
#include <cctype>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "analytics/feature_usage.h"
#include "base/unicode.h"
#include "events/event_sink.h"
#include "platform/file_stamp.h"
#include "relay_bridge/network_watch.h"
#include "runtime/blocking.h"
#include "server_registry/connection.h"
#include "server_registry/registry.h"
#include "server_registry/relayed.h"
#include "store/data_dir.h"
#include "store/json_file.h"

namespace nolm::servers {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using machines::ServerSocket;

// Sends what the queue holds, in order and one item at a time, until the queue ends or a write
// fails. An item is either a text frame or an empty value that stands for a ping.
asio::awaitable<void> write_server_link(LinkReceiver queue, std::shared_ptr<ServerSocket> ws,
                                        std::chrono::milliseconds ping_every) {
  // The pinger holds the queue, not a sender: it never keeps the queue open.
  auto pings = [](LinkPinger pinger, std::chrono::milliseconds every) -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
      timer.expires_after(every);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      // The push fails once the queue has ended, which is how this detached loop stops, at its
      // next tick at the latest.
      if (!pinger.push_ping()) co_return;
    }
  };
  auto pinger = queue.pinger();
  // One ping goes out at once, without waiting for the first interval.
  pinger.push_ping();
  asio::co_spawn(co_await asio::this_coro::executor, pings(pinger, ping_every), asio::detached);
  for (;;) {
    auto item = co_await queue.next();
    if (!item) break;
    if (!*item) {
      auto [ec] = co_await ws->visit(
          [](auto& s) { return s.async_ping({}, asio::as_tuple(asio::use_awaitable)); });
      if (ec) break;
      continue;
    }
    auto [ec, n] = co_await ws->visit([&](auto& s) {
      s.text(true);
      return s.async_write(asio::buffer(**item), asio::as_tuple(asio::use_awaitable));
    });
    if (ec) break;
  }
  // Ends the queue after a failed write too, so later pushes are refused instead of piling up with
  // nobody to send them.
  queue.end();
  boost::system::error_code ignored;
  // Closes the sending half only: the peer sees the end of the stream, while the reader can still
  // take in what is on its way.
  ws->lowest().socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

// Both arguments are the caller's state between attempts. With a delay of 4 s and a cap of 30 s,
// failed waits lead to 8, 16, 30 and 30 s. A network-online signal ends the wait early and returns
// the delay to its base.
asio::awaitable<void> wait_before_retry(std::chrono::milliseconds& delay, std::uint64_t& seen) {
  const auto options = registry_options();
  if (co_await relay_bridge::wait_network_online_signal(seen, delay)) {
    seen = relay_bridge::network_online_signal();
    delay = options.retry_base;
  } else {
    delay = std::min(delay * 2, options.retry_cap);
  }
}

namespace {

// A small file's text; none when it is missing or cannot be read.
asio::awaitable<std::optional<std::string>> small_file(std::filesystem::path path) {
  auto job = [&path] { return store::read_text_blocking(path); };
  auto read = co_await runtime::spawn_blocking(job);
  std::optional<std::string> out;
  // Three layers are unwrapped: the blocking job, the read itself and the text. A failure in any
  // of them gives none.
  if (read && *read && **read) out = std::move(***read);
  co_return out;
}

std::string this_machine_starting() { return "The server on this machine is starting."; }

std::optional<std::uint16_t> port_of(std::string_view line) {
  std::string_view t = trim_white_space(line);
  if (t.starts_with('+')) t.remove_prefix(1);
  // At most five digits keeps the value to 99999, so the sum below cannot overflow; 65536 to 99999
  // are refused after the loop.
  if (t.empty() || t.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : t) {
    // The cast matters because isdigit is undefined for a negative char.
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  // The `<=` lets a text that ends in a newline yield a last empty line: "a\n" gives "a" and "",
  // and an empty text gives one empty line. A carriage return is removed only before a newline.
  while (at <= text.size()) {
    size_t end = text.find('\n', at);
    std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (end != std::string::npos && line.ends_with('\r')) line.pop_back();
    out.push_back(std::move(line));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return out;
}

}  // namespace

// Reads the port from the first line of "serve-port", the running program's stamp from the second,
// and the token from its own file. A missing or unreadable port or token is reported as a server
// that is still starting.
asio::awaitable<std::expected<LocalAddress, std::string>> read_local_server_address() {
  auto dir_or = co_await store::resolve_data_dir();
  auto dir = CO_TRY(std::move(dir_or));
  auto port_text = co_await small_file(dir / "serve-port");
  const std::string text = port_text ? *port_text : std::string();
  auto lines = lines_of(text);
  auto port = port_of(lines.empty() ? std::string() : lines[0]);
  if (!port) co_return std::unexpected(this_machine_starting());
  bool stale = false;
  // The program the local path starts, when one is set, stands for this one;
  // a server run from the nolm-serve beside it is the same program.
  const auto program = registry_options().executable;
  // Without a stamp to compare against, the server is not called stale.
  if (auto stamp = program.empty() ? platform::executable_stamp() : platform::file_stamp(program)) {
    std::error_code ec;
    const std::filesystem::path self =
        program.empty() ? std::filesystem::read_symlink("/proc/self/exe", ec) : program;
    // When the path of the running program cannot be read, there is no neighbour to compare with
    // and only the first stamp counts.
    const auto beside = ec ? std::nullopt : platform::file_stamp(self.parent_path() / "nolm-serve");
    const std::string running(lines.size() < 2 ? std::string_view() : trim_white_space(lines[1]));
    // Stale means that the recorded stamp matches neither program. A file without a second line
    // gives an empty stamp, which matches no real one.
    stale = running != *stamp && (!beside || running != *beside);
  }
  auto token = co_await small_file(dir / "serve-token");
  if (!token) co_return std::unexpected(this_machine_starting());
  co_return LocalAddress{"ws://127.0.0.1:" + std::to_string(*port),
                         std::string(trim_white_space(*token)), stale};
}

namespace {

// Accepts 7 but not -1, 7.0 or "7", and leaves `out` untouched when it refuses. Both integer forms
// are tested because the library stores signed and unsigned numbers apart.
bool unsigned_number(const json& frame, const char* key, std::uint64_t& out) {
  auto it = frame.find(key);
  if (it == frame.end()) return false;
  if (it->is_number_unsigned()) {
    out = it->get<std::uint64_t>();
    return true;
  }
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    out = static_cast<std::uint64_t>(it->get<std::int64_t>());
    return true;
  }
  return false;
}

// One frame read on the link of `id`.
void take_frame(const std::string& id, bool direct, const json& frame) {
  // A frame is tried as a call from this machine's server, then as a reply, then as an event; the
  // first match ends the handling.
  if (!frame.is_object()) return;
  std::uint64_t number = 0;
  // Only this machine's server may call the app. From another server the field is ignored, and the
  // frame is tried as a reply or event.
  if (id == kLocalId && unsigned_number(frame, "call", number)) {
    // The sender is copied under the lock and the work started after it, so that the answer can go
    // out on this link without the table being held.
    std::optional<LinkSender> sender;
    {
      auto lock = servers_lock();
      if (ServerEntry* e = find_entry(kLocalId); e && e->sender) sender = *e->sender;
    }
    auto cmd = frame.find("cmd");
    auto args = frame.find("args");
    spawn_registry_work(answer_app_call(
        number, cmd != frame.end() && cmd->is_string() ? cmd->get<std::string>() : "",
        args != frame.end() ? *args : json(nullptr), std::move(sender)));
    return;
  }
  if (unsigned_number(frame, "id", number)) {
    Reply result;
    // "err" wins when both fields are present, and a reply with neither counts as success with
    // null.
    if (auto err = frame.find("err"); err != frame.end()) {
      result = std::unexpected(*err);
    } else if (auto ok = frame.find("ok"); ok != frame.end()) {
      result = *ok;
    } else {
      result = json(nullptr);
    }
    // The slot leaves the table under the lock, so a reply and expire_call can never both answer
    // one call. It is sent to after the lock is released. A number nobody waits for is dropped.
    std::optional<runtime::OneshotSender<Reply>> slot;
    {
      auto lock = servers_lock();
      if (ServerEntry* e = find_entry(id)) {
        if (auto it = e->pending.find(number); it != e->pending.end()) {
          slot.emplace(std::move(it->second));
          e->pending.erase(it);
        }
      }
    }
    if (slot) slot->send(std::move(result));
    return;
  }
  auto event = frame.find("event");
  if (event == frame.end() || !event->is_string()) return;
  events::EventSink* sink = installed_event_sink();
  // Without a sink the whole event is dropped, including the two that are acted on below.
  if (!sink) return;
  const std::string name = event->get<std::string>();
  if (id == kLocalId && name == "servers_written") spawn_registry_work(reload_servers_from_disk());
  auto payload = frame.find("payload");
  json value = payload != frame.end() ? *payload : json(nullptr);
  // Applied only for a server reached without another in between, and before the window hears of
  // the event.
  if (name == "machines_shared" && direct) apply_shared_machines(id, value);
  sink->emit("server_event", json{{"event", name}, {"payload", value}, {"server", id}});
}

// When this machine's server was last heard on its link, a ping's answer
// included; the watch ends with the link.
struct Hearing {
  // Starts at the time of creation, so silence is measured from the start of the link even if
  // nothing ever arrives. It is stored as a tick count so that it can be atomic.
  std::atomic<std::chrono::steady_clock::rep> last{
      std::chrono::steady_clock::now().time_since_epoch().count()};
  std::atomic<bool> ended{false};
  void heard() { last = std::chrono::steady_clock::now().time_since_epoch().count(); }
  std::chrono::steady_clock::duration silence() const {
    return std::chrono::steady_clock::now().time_since_epoch() -
           std::chrono::steady_clock::duration(last.load());
  }
};

constexpr const char* kNotAnswering = "The server on this machine is not answering.";

// Marks this machine's entry as not answering, or clears that mark.
void set_not_answering(bool silent) {
  // Returns whether the entry changed, so the window is told only of real changes and only after
  // the lock is released.
  const bool changed = with_servers([&] {
    ServerEntry* e = find_entry(kLocalId);
    if (!e || e->status != ServerStatus::Connected) return false;
    // An error already there is left alone, and the clearing branch removes only this function's
    // own text, so another failure is never hidden.
    if (silent && !e->error) {
      e->error = kNotAnswering;
      return true;
    }
    if (!silent && e->error == kNotAnswering) {
      e->error.reset();
      return true;
    }
    return false;
  });
  if (changed) emit_servers_changed();
}

// A frozen server keeps its connection open and answers nothing: the link
// stays (it has no read limit), but the window is told while it is silent.
asio::awaitable<void> watch_local_answers(std::shared_ptr<Hearing> hearing,
                                          std::chrono::milliseconds limit,
                                          std::chrono::milliseconds every) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  bool said = false;
  for (;;) {
    timer.expires_after(every);
    // With a limit of 60 s and a check every 5 s, silence is reported between 60 and 65 s after
    // the last frame.
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // Tested before anything is marked, so a link that has ended no longer touches the entry.
    if (hearing->ended) co_return;
    const bool silent = hearing->silence() > limit;
    // Acts only when silence begins or ends, not at every tick.
    if (silent == said) continue;
    said = silent;
    set_not_answering(silent);
  }
}

// Fails the call with "{id} did not answer in time" unless it was answered.
asio::awaitable<void> expire_call(std::string id, std::uint64_t request,
                                  std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  // Stands in for the name in case the entry is gone by now.
  std::string name = id;
  auto slot = with_servers([&]() -> std::optional<runtime::OneshotSender<Reply>> {
    ServerEntry* e = find_entry(id);
    if (!e) return std::nullopt;
    name = e->config.name;
    auto it = e->pending.find(request);
    // No slot means the call was answered in the meantime, and the timer does nothing.
    if (it == e->pending.end()) return std::nullopt;
    auto taken = std::move(it->second);
    e->pending.erase(it);
    return taken;
  });
  if (slot) slot->send(std::unexpected(json(name + " did not answer in time")));
}

// Queues the call's frame and keeps its reply slot, under one holding of
// the lock; the failure when it cannot be sent.
std::optional<json> queue_call(const std::string& id, std::uint64_t request,
                               const std::string& frame, const std::optional<std::string>& ticket,
                               runtime::OneshotSender<Reply>& slot,
                               std::optional<CallTicket>& registered) {
  auto lock = servers_lock();
  ServerEntry* e = find_entry(id);
  if (!e) return json("no server named " + id);
  if (!e->sender) return json(e->config.name + " is not connected");
  if (ticket) {
    // A ticket that cannot be registered counts as cancelled, and the frame is never sent.
    auto fresh = register_call_ticket(*ticket, id, request);
    if (!fresh) return json(kCancelled);
    registered.emplace(std::move(*fresh));
  }
  // The frame is pushed before its slot is stored. That works because the lock is still held:
  // take_frame needs it to look up the slot, so even an instant reply finds it. On failure the
  // slot stays with the caller and the ticket is given back.
  if (!e->sender->push(frame)) {
    registered.reset();
    return json(e->config.name + " is not connected");
  }
  e->pending.insert_or_assign(request, std::move(slot));
  return std::nullopt;
}

}  // namespace

// Serves one open WebSocket until it fails, closes or falls silent. It registers the sender,
// starts the writer, then reads frames and hands each to take_frame.
asio::awaitable<void> run_server_link(std::string id, std::shared_ptr<ServerSocket> ws) {
  auto queue = make_link_queue();
  LinkReceiver receiver = std::move(queue.second);
  const bool registered = with_servers([&] {
    ServerEntry* e = find_entry(id);
    // The entry may have been removed, or this link superseded, while the socket was opening; then
    // it ends without touching the entry.
    if (!e || stale_writer(*e)) return false;
    e->sender = std::move(queue.first);
    e->status = ServerStatus::Connected;
    e->stage.reset();
    e->error.reset();
    e->fix.reset();
    return true;
  });
  if (!registered) co_return;
  emit_servers_changed();
  // What this machine's server wrote while no link was up is read now: it
  // said so to nobody.
  if (id == kLocalId) spawn_registry_work(reload_servers_from_disk());
  const bool direct = id != kLocalId && with_servers([&] {
                        ServerEntry* e = find_entry(id);
                        return e && !e->via;
                      });
  if (direct) spawn_registry_work(ask_shared_machines(id));
  const auto options = registry_options();
  auto executor = co_await asio::this_coro::executor;
  // Taken before the receiver is moved into the writer; it is the reader's only means of ending
  // the queue later.
  auto writer = receiver.pinger();
  asio::co_spawn(executor, write_server_link(std::move(receiver), ws, options.ping_every),
                 asio::detached);
  const bool limited = id != kLocalId;
  auto hearing = std::make_shared<Hearing>();
  if (!limited) {
    ws->visit([&](auto& s) {
      // Holds the shared state by value, so unlike the callback of a limited link it may outlive
      // this coroutine.
      s.control_callback(
          [hearing](websocket::frame_type, beast::string_view) { hearing->heard(); });
    });
    asio::co_spawn(
        executor,
        watch_local_answers(hearing, options.read_limit,
                            std::max(options.ping_every / 3, std::chrono::milliseconds(100))),
        asio::detached);
  }
  auto& lowest = ws->lowest();
  // The stream's own timeout is switched off, as the timer below decides when a silent link ends.
  lowest.expires_never();
  asio::steady_timer limit(executor);
  // Any frame restarts the limit, a pong or a ping as well as a message:
  // the writer's pings keep a quiet server's link while it answers them.
  auto arm_limit = [&limit, &lowest, read_limit = options.read_limit] {
    // Setting a new expiry cancels the earlier wait, whose handler then gets an error and does
    // nothing. Only a limit that runs out in full cancels the socket, which makes the pending read
    // fail and ends the loop.
    limit.expires_after(read_limit);
    limit.async_wait([&lowest](boost::system::error_code ec) {
      if (!ec) lowest.socket().cancel();
    });
  };
  if (limited) {
    ws->visit([&](auto& s) {
      s.control_callback([&arm_limit](websocket::frame_type, beast::string_view) { arm_limit(); });
    });
  }
  beast::flat_buffer buffer;
  for (;;) {
    if (limited) arm_limit();
    auto [ec, n] = co_await ws->visit(
        [&](auto& s) { return s.async_read(buffer, asio::as_tuple(asio::use_awaitable)); });
    // Stopped while the frame is handled, so time spent here does not count as the server's
    // silence.
    limit.cancel();
    if (ec) break;
    hearing->heard();
    const bool binary = !ws->visit([](auto& s) { return s.got_text(); });
    auto text = machines::frame_text(beast::buffers_to_string(buffer.data()), binary);
    // async_read appends to the buffer, so without this the next message would follow the old one.
    buffer.consume(buffer.size());
    // A binary frame that does not inflate ends the link; text that is
    // not JSON is only skipped.
    if (!text) break;
    // With exceptions switched off, bad JSON comes back as a discarded value.
    json frame = json::parse(*text, nullptr, false);
    if (frame.is_discarded()) continue;
    take_frame(id, direct, frame);
  }
  // The callback refers to arm_limit, a local of this coroutine, while the socket is shared with
  // the writer and may live longer.
  if (limited) ws->visit([](auto& s) { s.control_callback(); });
  // The writer ends with the link; the sender in the entry goes when the
  // connection task records the end.
  hearing->ended = true;
  writer.end_queue();
  boost::system::error_code ignored;
  lowest.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  // Together with the shutdown this releases a writer that is waiting on the socket; ending the
  // queue releases one that waits for an item.
  lowest.socket().cancel(ignored);
}

asio::awaitable<Reply> call_server(std::string id, std::string command, json args,
                                   std::optional<std::string> ticket,
                                   std::optional<std::chrono::milliseconds> limit) {
  auto executor = co_await asio::this_coro::executor;
  const auto options = registry_options();
  if (id == kLocalId) {
    // A call made while this machine's server is still starting waits for its link, looking every
    // 100 ms. After the deadline it goes on, and queue_call reports the missing connection.
    const auto deadline = std::chrono::steady_clock::now() + options.local_wait;
    for (;;) {
      const bool linked = with_servers([] {
        ServerEntry* e = find_entry(kLocalId);
        return e && e->sender;
      });
      if (linked) break;
      if (std::chrono::steady_clock::now() >= deadline) break;
      asio::steady_timer pause(executor, std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }
  std::optional<std::string> new_session;
  std::optional<std::string> started;
  std::optional<std::string> cwd;
  // Only these two commands on another server are followed up afterwards; this machine's own
  // server is left out.
  if (id != kLocalId && (command == "send_msg" || command == "start_bot")) {
    if (command == "send_msg") {
      // The session counts as new only when the flag is exactly true and the session id is a
      // string.
      if (args.is_object() && args.value("isNewSession", json(false)) == json(true) &&
          args.contains("sessionId") && args["sessionId"].is_string())
        new_session = args["sessionId"].get<std::string>();
      analytics::track_active_day();
    }
    started = command;
    if (args.is_object() && args.contains("cwd") && args["cwd"].is_string())
      cwd = args["cwd"].get<std::string>();
  }
  auto [request, frame] = server_call_frame(command, args);
  auto [slot, reply] = runtime::make_oneshot<Reply>();
  std::optional<CallTicket> registered;
  // A failure here means nothing is pending, so neither a timer nor a wait is needed.
  if (auto failed = queue_call(id, request, frame, ticket, slot, registered))
    co_return std::unexpected(std::move(*failed));
  // Ended with the answer: a timer per call would pile up for the limit.
  std::optional<TaskHandle> expiry;
  if (limit) expiry = TaskHandle::spawn(expire_call(id, request, *limit));
  // Yields nothing when the reply slot is destroyed unused, which becomes the "connection closed"
  // error below.
  auto got = co_await reply.recv();
  if (expiry) expiry->abort();
  Reply result =
      got ? std::move(*got)
          : Reply(std::unexpected(json("the connection closed before the server answered")));
  registered.reset();
  // Runs after a failure as well, with the flag set and the error in place of the result.
  if (started)
    follow_remote_start(!result.has_value(), result ? *result : result.error(), id, *started, cwd,
                        new_session);
  co_return result;
}

}  // namespace nolm::servers
