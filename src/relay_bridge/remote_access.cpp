/*
 * Holds the remote-access status behind one lock and announces it through an event sink. An
 * announcing call makes its change under the lock, takes a copy and the sink there, and emits
 * after the release. The recorded tunnel file has a lock of its own, so writing it doesn't hold up
 * readers of the status. WakeSignal pairs a flag with parked waiters, so a raise isn't lost
 * between looking and waiting.
 */
#include "relay_bridge/remote_access.h"

#include <atomic>
#include <mutex>

#include <boost/asio/this_coro.hpp>

#include <nlohmann/json.hpp>

#include "events/event_sink.h"
#include "runtime/queue.h"

namespace nolm::relay_bridge {
namespace {

struct Status {
  std::mutex mutex;  // guards the fields below
  std::optional<RemoteAccessState> state;
  events::EventSink* sink = nullptr;
};

Status& status() {
  // Allocated once and not freed, so the mutex outlives static destruction at exit.
  static auto* s = new Status();
  return *s;
}

struct TunnelUrl {
  std::mutex mutex;  // guards both below
  std::optional<std::filesystem::path> path;
  // Set by the shutdown: a tunnel that opens while sessions stop must not
  // publish an address after the file was deleted.
  bool retired = false;
};

TunnelUrl& tunnel_url() {
  static auto* t = new TunnelUrl();
  return *t;
}

std::atomic<bool> g_announce{false};

// Reads the guarded sink pointer, so the caller holds the status lock.
events::EventSink& sink_of(Status& s) { return s.sink ? *s.sink : events::EventSink::global(); }

// Emitted outside the lock: a capture of the sink may take locks of its own.
void announce(events::EventSink& sink, const RemoteAccessState& state) {
  sink.emit("remote_access_changed", remote_access_state_value(state));
}

}  // namespace

std::optional<RemoteAccessState> remote_access_state() {
  std::lock_guard lock(status().mutex);
  return status().state;
}

void set_remote_access_state(std::optional<RemoteAccessState> state) {
  std::lock_guard lock(status().mutex);
  status().state = std::move(state);
}

void set_remote_access_sink(events::EventSink& sink) {
  std::lock_guard lock(status().mutex);
  // Kept as a pointer: the sink must outlive later announcements.
  status().sink = &sink;
}

void update_remote_access(std::optional<std::string> address, std::optional<std::string> error,
                          std::optional<TailscaleNeed> need) {
  RemoteAccessState copy;
  events::EventSink* sink;
  {
    auto& s = status();
    std::lock_guard lock(s.mutex);
    // An unset status starts from defaults, so a first call with three empty values creates it but
    // announces nothing.
    RemoteAccessState& state = s.state ? *s.state : s.state.emplace();
    const nlohmann::json before = remote_access_state_value(state);
    state.address = std::move(address);
    state.error = std::move(error);
    state.need = std::move(need);
    if (remote_access_state_value(state) == before) return;
    copy = state;
    sink = &sink_of(s);
  }
  announce(*sink, copy);
}

void set_remote_access_address(std::optional<std::string> address,
                               std::optional<std::string> error) {
  RemoteAccessState copy;
  events::EventSink* sink;
  {
    auto& s = status();
    std::lock_guard lock(s.mutex);
    RemoteAccessState& state = s.state ? *s.state : s.state.emplace();
    state.address = std::move(address);
    state.error = std::move(error);
    copy = state;
    sink = &sink_of(s);
  }
  announce(*sink, copy);
}

RemoteAccessState emit_remote_access_changed() {
  RemoteAccessState copy;
  events::EventSink* sink;
  {
    auto& s = status();
    std::lock_guard lock(s.mutex);
    // Announces defaults when no status is set, without creating one.
    copy = s.state.value_or(RemoteAccessState{});
    sink = &sink_of(s);
  }
  announce(*sink, copy);
  return copy;
}

void publish_tunnel_url_file(std::filesystem::path path, const std::function<bool()>& write) {
  // `write` runs under this non-recursive lock and must not call the tunnel file functions here.
  std::lock_guard lock(tunnel_url().mutex);
  if (tunnel_url().retired) return;
  if (write()) tunnel_url().path = std::move(path);
}

void clear_tunnel_url_file() {
  std::lock_guard lock(tunnel_url().mutex);
  tunnel_url().path.reset();
}

void forget_tunnel_url_file(bool for_good) {
  std::optional<std::filesystem::path> path;
  {
    std::lock_guard lock(tunnel_url().mutex);
    path = std::exchange(tunnel_url().path, std::nullopt);
    // Set before the early return, since a shutdown with nothing recorded must bar a later file
    // too.
    if (for_good) tunnel_url().retired = true;
  }
  if (!path) return;
  std::error_code ec;
  std::filesystem::remove(*path, ec);
}

void set_remote_access_announce(bool on) { g_announce.store(on); }

// Reads and clears in one step, so one raise goes to one taker.
bool take_remote_access_announce() { return g_announce.exchange(false); }

struct WakeSignal::State {
  std::mutex mutex;  // guards both below
  bool raised = false;
  runtime::Waiters waiters;
};

WakeSignal::WakeSignal() : state_(std::make_unique<State>()) {}
WakeSignal::~WakeSignal() = default;

void WakeSignal::notify_one() {
  std::lock_guard lock(state_->mutex);
  state_->raised = true;
  // Every waiter looks; the first takes it, the others wait again.
  state_->waiters.wake_all();
}

boost::asio::awaitable<void> WakeSignal::notified() {
  auto executor = co_await boost::asio::this_coro::executor;
  while (true) {
    std::shared_ptr<runtime::Waiters::Slot> slot;
    {
      std::lock_guard lock(state_->mutex);
      // Looked at and parked under one lock, so a notify can't fall between the two. Two raises
      // before a wait end just one.
      if (std::exchange(state_->raised, false)) co_return;
      slot = state_->waiters.park(executor);
    }
    // Waits with the lock released, or notify_one could not get in; a false result ends the wait
    // and leaves the flag as it is.
    if (!co_await runtime::Waiters::wait(std::move(slot))) co_return;
  }
}

WakeSignal& remote_access_recheck() {
  static auto* signal = new WakeSignal();
  return *signal;
}

}  // namespace nolm::relay_bridge
