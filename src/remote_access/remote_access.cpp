/*
 * Keeps one serving task that binds a loopback port, runs the installed accept loop on it and
 * publishes that port through Tailscale, the relay or the "remote" tunnel. A switch or a resume
 * takes the apply lock, tears down the old task, the routes and the address file, then spawns a
 * new task. That task races the accept loop against a publishing loop, which writes the address to
 * the file and the status and tries again after failures. The relay client lives in a slot outside
 * the task, so attempts can reuse it and the network watcher can wake it.
 */
#include "remote_access/remote_access.h"

#include <atomic>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "account/account.h"
#include "analytics/feature_usage.h"
#include "events/event_sink.h"
#include "machines/tailscale.h"
#include "relay/support.h"
#include "relay_bridge/network_watch.h"
#include "remote_access/serve_loop.h"
#include "runtime/async_mutex.h"
#include "runtime/background.h"
#include "runtime/blocking.h"
#include "runtime/on_strand.h"
#include "runtime/runtime.h"
#include "runtime/watch.h"
#include "settings/settings.h"
#include "store/data_dir.h"
#include "store/json_file.h"
#include "tunnel_client/tunnels.h"

namespace nolm::remote_access {

namespace {

namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

std::mutex g_times_mutex;
RemoteAccessTimes g_times;  // guarded by g_times_mutex

// Hands out a copy, so no caller holds the mutex across a wait, and loops that call this again on
// each pass pick up limits configured meanwhile.
RemoteAccessTimes times() {
  std::lock_guard lock(g_times_mutex);
  return g_times;
}

std::mutex g_hooks_mutex;
ServeHooks g_hooks;  // guarded by g_hooks_mutex

ServeHooks hooks() {
  std::lock_guard lock(g_hooks_mutex);
  return g_hooks;
}

void log(std::string_view area, std::string_view text) { relay::tunnel_log(area, text); }

// "2", or "0.05" for a limit scaled below a second.
std::string seconds_text(milliseconds value) {
  const int64_t ms = value.count();
  std::string out = std::to_string(ms / 1000);
  int64_t rest = ms % 1000;
  if (rest == 0) return out;
  // Adding 1000 keeps the leading zeros: 50 ms gives "1050", then "050", which the loop trims to
  // "05". The rest is not zero here, so the trimming stops at a digit.
  std::string fraction = std::to_string(1000 + rest).substr(1);
  while (fraction.back() == '0') fraction.pop_back();
  return out + "." + fraction;
}

// The first "https://" becomes "wss://": the address clients dial.
std::string served_address(std::string address) {
  if (auto at = address.find("https://"); at != std::string::npos) address.replace(at, 8, "wss://");
  return address;
}

asio::awaitable<Result<fs::path>> tunnel_url_path() {
  auto dir_or = co_await store::resolve_data_dir();
  auto dir = CO_TRY(std::move(dir_or));
  co_return dir / "tunnel-url";
}

asio::awaitable<void> delete_file(fs::path path) {
  auto job = [path] {
    // The error code overload does not throw, so a file that is already gone is no failure. The
    // removal runs on the blocking pool to keep the disk off the coroutine threads.
    std::error_code ec;
    fs::remove(path, ec);
  };
  (void)co_await runtime::spawn_blocking(std::move(job));
}

// ------------------------------------------------------------ tasks

// A task that can be aborted (a terminal cancellation at its next wait) and
// awaited until it has ended.
class Task {
 public:
  // Each task gets a strand of its own. The completion handler holds the state too, so the signal
  // and the flag live until the body has ended, even when the Task itself is dropped; dropping it
  // does not abort the body.
  static Task spawn(asio::awaitable<void> body) {
    auto state = std::make_shared<State>(asio::make_strand(runtime::Runtime::global().executor()));
    asio::co_spawn(state->strand, std::move(body),
                   asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr) {
                     // Reached on a return, a cancellation or an exception alike. The exception is
                     // not passed on, so whoever waits in ended() learns only that the body is
                     // over.
                     state->done.set(true);
                   }));
    return Task(state);
  }
  void abort() const {
    auto state = state_;
    // A cancellation signal must not be emitted while the coroutine runs on another thread, hence
    // the post to its strand. The abort is therefore only requested when this returns; wait for
    // ended() before reusing what the task touched.
    asio::post(state->strand, [state] { state->signal.emit(asio::cancellation_type::all); });
  }
  bool finished() const { return state_->done.get().first; }
  asio::awaitable<void> ended() const {
    auto state = state_;
    while (true) {
      auto [done, version] = state->done.get();
      // The flag is looked at before the wait, so a task that is already over returns at once. A
      // false answer from the wait ends the loop as well.
      if (done) co_return;
      if (!co_await state->done.changed(version)) co_return;
    }
  }

 private:
  struct State {
    explicit State(asio::strand<asio::any_io_executor> s) : strand(std::move(s)) {}
    asio::strand<asio::any_io_executor> strand;
    asio::cancellation_signal signal;  // emitted on the strand only
    runtime::Watch<bool> done{false};
  };
  explicit Task(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

runtime::AsyncMutex& apply_lock() {
  // Allocated once and never freed, so coroutines still running while the process exits do not
  // meet a destroyed mutex.
  static auto* lock = new runtime::AsyncMutex();
  return *lock;
}

// A plain mutex, held just to swap the pointer-like handle and never across a co_await, where the
// coroutine could resume on another thread.
std::mutex g_task_mutex;
std::optional<Task> g_task;  // the serving task; guarded by g_task_mutex

// ------------------------------------------------------------ the relay client slot

struct RunningRelay {
  // Address and target together decide in relay_client_for whether the running client still fits.
  std::string relay;
  std::string target;
  std::shared_ptr<relay::StatusWatch> status;
  std::shared_ptr<relay::WakeSlot> wake;
  std::shared_ptr<relay::StopSwitch> stop;
  // Optional because a Task can only be made by spawning; it is set before the client goes into
  // the slot, so a client found there has one.
  std::optional<Task> task;

  RunningRelay() = default;
  // A copy would share the stop switch, and destroying it would stop the client the original still
  // stands for.
  RunningRelay(const RunningRelay&) = delete;
  RunningRelay& operator=(const RunningRelay&) = delete;
  // Dropping it ends the client: its link closes where it stands and its
  // supervisor returns. Its own stop, not a cancellation: one that crossed
  // its strands while it ended would reach a wait already gone.
  ~RunningRelay() {
    if (stop) stop->stop();
  }
};

struct RelaySlot {
  runtime::AsyncMutex lock;  // held while the client is compared, replaced and subscribed to
  std::unique_ptr<RunningRelay> client;
  // The current client's wake slot, for the network watcher, which must
  // not wait for `lock`.
  std::mutex wake_mutex;
  std::shared_ptr<relay::WakeSlot> wake;  // guarded by wake_mutex
};

RelaySlot& relay_slot() {
  static auto* slot = new RelaySlot();
  return *slot;
}

// The callers hold the slot's `lock`, which keeps this pointer in step with the client; wake_mutex
// only covers the moment of the swap.
void set_slot_wake(std::shared_ptr<relay::WakeSlot> wake) {
  std::lock_guard lock(relay_slot().wake_mutex);
  relay_slot().wake = std::move(wake);
}

// Waits for a start in progress to finish first, so the client it puts in the slot is dropped as
// well. Without a client this does nothing harmful and leaves the slot empty.
asio::awaitable<void> drop_relay_client() {
  auto& slot = relay_slot();
  auto guard = co_await slot.lock.lock();
  slot.client.reset();
  set_slot_wake(nullptr);
}

// The running client for this address and target, started when the slot
// holds none that fits; its status feed.
asio::awaitable<Result<std::shared_ptr<relay::StatusWatch>>> relay_client_for(
    const std::string& address, const std::string& target) {
  auto& slot = relay_slot();
  auto guard = co_await slot.lock.lock();
  // A client whose supervisor has returned is not reused even when address and target match, since
  // its status would never change again.
  if (slot.client && slot.client->relay == address && slot.client->target == target &&
      !slot.client->task->finished())
    co_return slot.client->status;
  // The old client is told to stop before the new one is spawned. When the data directory cannot
  // be resolved below, the slot stays empty and the next attempt starts from there.
  slot.client.reset();
  set_slot_wake(nullptr);
  auto dir_or = co_await store::resolve_data_dir();
  auto dir = CO_TRY(std::move(dir_or));
  relay::RelayContext client;
  client.relay = address;
  client.folder = dir / "relay";
  client.target = target;
  client.times = times().relay;
  auto running = std::make_unique<RunningRelay>();
  running->relay = address;
  running->target = target;
  // The shared handles must be copied out before the context is moved into the supervisor;
  // afterwards the slot and the supervisor work on the same status, wake and stop objects.
  running->status = client.status;
  running->wake = client.wake;
  running->stop = client.stop;
  running->task = Task::spawn(relay::relay_supervisor(std::move(client)));
  auto status = running->status;
  set_slot_wake(running->wake);
  slot.client = std::move(running);
  start_network_watch(events::EventSink::global());
  co_return status;
}

// Until attached with an address, at most the attach limit.
asio::awaitable<Result<std::string>> relay_attempt(const std::string& address,
                                                   const std::string& target) {
  using namespace asio::experimental::awaitable_operators;
  auto status_or = co_await relay_client_for(address, target);
  auto status = CO_TRY(std::move(status_or));
  const milliseconds limit = times().attach;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // The first of the two to finish cancels the other: index 0 is the attached address, index 1 the
  // limit. as_tuple returns the timer's error as a value instead of throwing it.
  auto waited = co_await runtime::on_strand(relay::wait_attached(*status) ||
                                            timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (waited.index() == 0) co_return std::get<0>(std::move(waited));
  // Only the wait is given up here. The client stays in the slot and goes on trying, so the next
  // attempt with the same address and target picks it up rather than starting over.
  auto message = status->get().first.message;
  co_return std::unexpected("the relay did not attach this server in " + seconds_text(limit) +
                            "s: " + message.value_or("no answer"));
}

// Follows the relay client's state while it serves; ends once it stopped.
asio::awaitable<void> relay_watch(const std::string& served) {
  std::shared_ptr<relay::StatusWatch> status;
  {
    // The lock is released before the loop below: the watch can last for hours, and
    // relay_client_for and drop_relay_client need the same lock.
    auto& slot = relay_slot();
    auto guard = co_await slot.lock.lock();
    if (!slot.client) co_return;
    status = slot.client->status;
  }
  std::optional<relay::RelayState> seen;
  while (true) {
    auto [current, version] = status->get();
    // Only a change of state is reported, and the first pass reports in any case because `seen` is
    // empty. Going from Retrying with one message to Retrying with another leaves the first
    // message in the status.
    if (current.state != seen) {
      seen = current.state;
      switch (current.state) {
        case relay::RelayState::Starting:
        case relay::RelayState::Retrying:
          // The address stays in the status while the link is being restored, with the trouble
          // beside it; only Stopped takes the address away.
          relay_bridge::set_remote_access_address(
              served, "Reconnecting to the relay" +
                          (current.message ? ": " + *current.message : std::string()));
          break;
        case relay::RelayState::Attached:
          relay_bridge::set_remote_access_address(served, std::nullopt);
          break;
        case relay::RelayState::Stopped:
          relay_bridge::set_remote_access_address(
              std::nullopt,
              "The relay stopped: " + current.message.value_or("") + ". Starting it again.");
          co_return;
      }
    }
    if (!co_await status->changed(version)) co_return;
  }
}

// The same over the "remote" tunnel's status.
asio::awaitable<void> tunnel_watch(const std::string& served) {
  auto status = tunnel_client::tunnel_status_slot("remote");
  std::optional<tunnel_client::TunnelState> seen;
  while (true) {
    auto [current, version] = status->get();
    // Applies to the first look only: a tunnel that is not running has nothing to follow, so
    // serve_relay opens it again. Once a state has been seen, NotStarted counts as reconnecting.
    if (!seen && current.state == tunnel_client::TunnelState::NotStarted) co_return;
    if (current.state != seen) {
      seen = current.state;
      if (current.state == tunnel_client::TunnelState::Connected) {
        relay_bridge::set_remote_access_address(served, std::nullopt);
      } else if (current.state == tunnel_client::TunnelState::Stopped) {
        relay_bridge::set_remote_access_address(
            std::nullopt,
            "The tunnel stopped: " + current.reason.value_or("") + ". Starting it again.");
        co_return;
      } else {
        relay_bridge::set_remote_access_address(served, "Reconnecting to the relay");
      }
    }
    if (!co_await status->changed(version)) co_return;
  }
}

std::optional<std::string> read_text(const fs::path& path) {
  auto read = store::read_text_blocking(path);
  // Both a failed read and a read that found no text come out as none.
  if (!read || !*read) return std::nullopt;
  return **read;
}

// Writes "tunnel-url" and records it as this process's; failures ignored.
// Written and recorded under one lock: a shutdown between the two left the file.
asio::awaitable<void> publish_tunnel_url(const fs::path& path, const std::string& address) {
  const std::string text = address + "\n";
  auto publish = [&path, &text] {
    relay_bridge::publish_tunnel_url_file(
        path, [&] { return store::write_atomic_blocking(path, text).has_value(); });
  };
  (void)co_await runtime::spawn_blocking(publish);
}

void announce_feature() {
  // remote_access_apply sets this flag from the switch and start_remote_access leaves it alone, so
  // a resume at start-up does not ask for the count itself.
  if (relay_bridge::take_remote_access_announce()) analytics::track_feature_used("remote_access");
}

asio::awaitable<void> serve_relay(uint16_t port, fs::path tunnel_url) {
  const std::string target = "127.0.0.1:" + std::to_string(port);
  milliseconds retry = times().retry_first;
  while (true) {
    // Read again on each pass, so an edited "relay-url" takes effect at the next attempt without a
    // switch. None means the public tunnel, an empty address a build without a relay, anything
    // else the relay to dial.
    auto relay = co_await configured_relay();
    const std::string area = relay ? "relay" : "remote";
    // A placeholder; each of the three branches below assigns the real outcome.
    Result<std::string> opened = std::unexpected(std::string());
    if (relay && relay->empty()) {
      opened = std::unexpected(
          std::string("this build has no relay address: set NOLM_RELAY or relay-url"));
    } else if (relay) {
      opened = co_await relay_attempt(*relay, target);
    } else {
      opened = co_await tunnel_client::open_tunnel_route("remote", "remote", target);
    }
    if (opened) {
      co_await publish_tunnel_url(tunnel_url, *opened);
      const std::string served = served_address(*opened);
      relay_bridge::set_remote_access_address(served, std::nullopt);
      announce_feature();
      // A route that opened clears the earlier failures, so the next opening after it ends comes
      // after the shortest wait.
      retry = times().retry_first;
      if (relay)
        co_await relay_watch(served);
      else
        co_await tunnel_watch(served);
    } else {
      log(area, "could not open, trying again in " + seconds_text(retry) + "s: " + opened.error());
      relay_bridge::set_remote_access_address(std::nullopt, opened.error());
    }
    // Reached after a failure and after a served route has ended, so a route that opens and drops
    // at once cannot spin the loop.
    co_await runtime::sleep_for(retry);
    // With the default limits the waits in a run of failures are 2, 4, 8, 16 and 32 seconds, then
    // 60, as 64 is over the cap.
    retry = std::min(retry * 2, times().retry_cap);
  }
}

// ------------------------------------------------------------ Tailscale

struct TailscaleServing {
  std::string name;
};
struct TailscaleError {
  std::string text;
};
using Pass = std::variant<TailscaleServing, relay_bridge::TailscaleNeed, TailscaleError>;

// Brings the outcome of a serve command down to the three cases a pass can end in; the name is
// kept because the address is built from it.
Pass from_serve(machines::ServeOutcome outcome, const std::string& name) {
  if (std::holds_alternative<machines::Serving>(outcome)) return TailscaleServing{name};
  if (auto* need = std::get_if<relay_bridge::TailscaleNeed>(&outcome)) return *need;
  return TailscaleError{std::get<machines::ServeFailed>(outcome).message};
}

// Each pass checks Tailscale and issues the serve command again, so a sign-out or a lost serve
// setting shows at the next pass. The loop ends only by cancellation.
asio::awaitable<void> serve_tailscale(uint16_t port, fs::path tunnel_url) {
  using namespace asio::experimental::awaitable_operators;
  // The address last published, none while not serving. It decides when the file is written or
  // deleted, what is logged and how long the loop waits.
  std::optional<std::string> last;
  // Looked up at most once a task: none yet, then the address or none.
  std::optional<std::optional<std::string>> https_enable;
  while (true) {
    const auto limit = times().tailscale_run;
    auto diagnosis = co_await machines::check_tailscale(limit);
    Pass pass = TailscaleError{};
    if (auto* ready = std::get_if<machines::TailscaleReady>(&diagnosis)) {
      pass = from_serve(co_await machines::tailscale_serve(ready->name, port, limit), ready->name);
    } else {
      auto need = std::get<relay_bridge::TailscaleNeed>(diagnosis);
      // The diagnosis can say HTTPS is needed without giving the link to enable it. One trial
      // serve is made to have Tailscale name that link.
      if (auto* https = std::get_if<relay_bridge::need::Https>(&need); https && !https->url) {
        if (!https_enable) {
          // Marked as looked up before the calls below, so a missing name or an answer without a
          // link is remembered as none and not asked for on every pass.
          https_enable.emplace();
          auto name = co_await machines::tailscale_dns_name(limit);
          if (name) {
            auto outcome = co_await machines::tailscale_serve(*name, port, limit);
            if (auto* asked = std::get_if<relay_bridge::TailscaleNeed>(&outcome))
              if (auto* h = std::get_if<relay_bridge::need::Https>(asked)) *https_enable = h->url;
          }
        }
        need = relay_bridge::need::Https{*https_enable};
      }
      pass = need;
    }
    if (auto* serving = std::get_if<TailscaleServing>(&pass)) {
      const std::string address = "https://" + serving->name;
      // Publishing, logging and announcing happen once per address, while the status below is
      // refreshed on every pass.
      if (address != last) {
        co_await publish_tunnel_url(tunnel_url, address);
        log("tailscale", "serving at " + address);
        announce_feature();
        last = address;
      }
      relay_bridge::update_remote_access(served_address(address), std::nullopt, std::nullopt);
    } else {
      if (last) {
        // Cleared on the first pass that no longer serves, so the file is deleted and the stop
        // logged once, and the same address is published anew when serving returns.
        last.reset();
        co_await delete_file(tunnel_url);
        log("tailscale", "stopped serving");
      }
      if (auto* need = std::get_if<relay_bridge::TailscaleNeed>(&pass))
        relay_bridge::update_remote_access(std::nullopt, std::nullopt, *need);
      else
        relay_bridge::update_remote_access(std::nullopt, std::get<TailscaleError>(pass).text,
                                           std::nullopt);
    }
    // By default 15 seconds while serving and 4 otherwise, so a fix made in Tailscale is noticed
    // soon. A recheck notification ends either wait early.
    const auto wait = last ? times().tailscale_serving_wait : times().tailscale_wait;
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, wait);
    (void)co_await runtime::on_strand(timer.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                                      relay_bridge::remote_access_recheck().notified());
  }
}

// ------------------------------------------------------------ the serving task

// Never returns.
asio::awaitable<void> serve_remote_access(bool tailscale, uint16_t port, fs::path tunnel_url) {
  // Tailscale takes precedence: in that mode the relay setting is not even read.
  if (tailscale)
    co_await serve_tailscale(port, std::move(tunnel_url));
  else
    co_await serve_relay(port, std::move(tunnel_url));
}

// Used where the serving task gives up for good: nothing tries again until the next switch or
// resume, so the text stays as the reason.
void task_failed(std::string text) {
  relay_bridge::set_remote_access_address(std::nullopt, std::move(text));
}

Result<tcp::acceptor> bind_listener(const asio::any_io_executor& executor) {
  boost::system::error_code ec;
  tcp::resolver resolver(executor);
  // Port "0" lets the system choose a free port, and the caller reads the number back from the
  // acceptor.
  auto found = resolver.resolve("127.0.0.1", "0", ec);
  if (ec) return std::unexpected("could not listen: " + ec.message());
  std::string last = "no address";
  for (const auto& entry : found) {
    tcp::acceptor acceptor(executor);
    // Each step runs only if the one before left no error, and the first endpoint that listens
    // wins. A failed acceptor closes as it goes out of scope; `last` keeps the reason of the
    // latest failure.
    acceptor.open(entry.endpoint().protocol(), ec);
    if (!ec) acceptor.bind(entry.endpoint(), ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) return acceptor;
    last = ec.message();
  }
  return std::unexpected("could not listen: " + last);
}

asio::awaitable<void> run_remote_access_task(bool tailscale) {
  using namespace asio::experimental::awaitable_operators;
  auto path = co_await tunnel_url_path();
  if (!path) co_return task_failed(path.error());
  auto token = co_await remote_access_token();
  if (!token) co_return task_failed(token.error());
  auto listener = bind_listener(runtime::Runtime::global().executor());
  if (!listener) co_return task_failed(listener.error());
  boost::system::error_code ec;
  // The port must be read before the listener is moved into the accept loop, because the
  // publishing side needs the number.
  const uint16_t port = listener->local_endpoint(ec).port();
  if (ec) co_return task_failed("could not listen: " + ec.message());
  // Tested before the call, since calling an empty std::function throws.
  auto serve = hooks().serve;
  if (!serve) co_return task_failed("the local server is not available in this build yet.");
  auto shared_token = std::make_shared<const std::string>(std::move(*token));
  // The publishing side does not return by itself, so normally this ends only when the accept loop
  // does, and publishing is then cancelled with it. An abort of the task reaches both sides.
  auto ended = co_await runtime::on_strand(serve(std::move(*listener), shared_token, *path) ||
                                           serve_remote_access(tailscale, port, *path));
  if (ended.index() == 0)
    task_failed("This Mac stopped serving: " + std::get<0>(ended).value_or(""));
}

// Tears everything down and, when on, starts serving afresh. The caller
// holds the apply lock.
asio::awaitable<RemoteAccessState> restart_remote_access(bool on) {
  settings::AppSettings settings = co_await settings::load_settings();
  const bool tailscale = settings.remoteTailscale;
  // Replaces the whole status, so no address, error or Tailscale need of the previous run
  // survives; only the two switches are filled in.
  auto reset = [&] {
    relay_bridge::RemoteAccessState state;
    state.on = on;
    state.tailscale = tailscale;
    relay_bridge::set_remote_access_state(state);
  };
  reset();
  std::optional<Task> old;
  {
    std::lock_guard lock(g_task_mutex);
    // Taken out under the mutex and awaited after it is released.
    old = std::exchange(g_task, std::nullopt);
  }
  if (old) {
    old->abort();
    co_await old->ended();
    // What it set while it ended is gone with it.
    reset();
  }
  // The only route of the "remote" tunnel: withdrawing it stops the tunnel.
  co_await tunnel_client::close_tunnel_route("remote", "remote", std::nullopt);
  // Must come after the old task has ended, or that task could still put a new client into the
  // slot behind this call.
  co_await drop_relay_client();
  // Runs whichever way was in use before, as the mode may just have changed. A failure is logged
  // and does not keep the new task from starting.
  auto failed = co_await machines::stop_tailscale_serve(times().tailscale_run);
  if (failed) log("tailscale", "could not stop serving: " + *failed);
  relay_bridge::clear_tunnel_url_file();
  auto path = co_await tunnel_url_path();
  if (path) co_await delete_file(*path);
  if (on) {
    {
      std::lock_guard lock(g_task_mutex);
      // The task runs on its own strand, so this returns without waiting for a route; the status
      // answered below may not have an address yet, and later changes arrive through the status.
      g_task = Task::spawn(run_remote_access_task(tailscale));
    }
    // The port shares' tunnel, provisioned ahead; it is theirs, not remote
    // access's, so a later switch leaves it to finish.
    if (!tailscale) runtime::spawn_background(tunnel_client::warm_tunnel("share"));
  }
  co_return relay_bridge::emit_remote_access_changed();
}

// ------------------------------------------------------------ the network watcher

std::atomic<bool> g_watching{false};

}  // namespace

void configure_remote_access(RemoteAccessTimes t) {
  std::lock_guard lock(g_times_mutex);
  // Waits already under way keep their old length, and the network watcher takes its options once,
  // when it first starts.
  g_times = std::move(t);
}

void install_serve_hooks(ServeHooks h) {
  std::lock_guard lock(g_hooks_mutex);
  g_hooks = std::move(h);
}

asio::awaitable<std::optional<std::string>> configured_relay() {
  // The environment wins, and the file is read only when it gives nothing. A missing directory or
  // file is no error: the text stays none, and relay_address decides what that means.
  std::optional<std::string> text = relay::relay_from_environment();
  if (!text) {
    // Plain statements: g++ 12 frees a co_await's result twice when it is
    // declared in a condition.
    auto dir = co_await store::resolve_data_dir();
    if (dir) {
      fs::path file = *dir / "relay-url";
      auto job = [file] { return read_text(file); };
      auto read = co_await runtime::spawn_blocking(std::move(job));
      if (read) text = std::move(*read);
    }
  }
  co_return relay::relay_address(text);
}

asio::awaitable<Result<RemoteAccessState>> remote_access_apply(bool on,
                                                               std::optional<bool> tailscale,
                                                               events::EventSink& sink) {
  // Held until the restart is through, so two quick switches cannot interleave their teardown and
  // start.
  auto guard = co_await apply_lock().lock();
  auto change = [on, tailscale](settings::AppSettings& s) {
    s.remoteAccess = on;
    if (tailscale) s.remoteTailscale = *tailscale;
  };
  CO_TRY_DISCARD(co_await settings::update_settings(std::move(change)));
  // Sink and flag are set before the restart, because the new task may report and announce as soon
  // as it is spawned.
  relay_bridge::set_remote_access_sink(sink);
  relay_bridge::set_remote_access_announce(on);
  co_return co_await restart_remote_access(on);
}

asio::awaitable<void> start_remote_access(events::EventSink& sink) {
  auto guard = co_await apply_lock().lock();
  relay_bridge::set_remote_access_sink(sink);
  settings::AppSettings settings = co_await settings::load_settings();
  // Only the Tailscale switch is overwritten, so whatever else the status already holds is kept
  // when remote access is off.
  auto state = relay_bridge::remote_access_state().value_or(RemoteAccessState{});
  state.tailscale = settings.remoteTailscale;
  relay_bridge::set_remote_access_state(state);
  if (!settings.remoteAccess) co_return;
  (void)co_await restart_remote_access(true);
}

asio::awaitable<Result<std::string>> remote_access_token() {
  auto token = hooks().token;
  if (!token)
    co_return std::unexpected(std::string("the local server is not available in this build yet."));
  co_return co_await token();
}

void start_network_watch(events::EventSink& sink) {
  // Done on every call, ahead of the check below, so a later caller's sink replaces the earlier
  // one even though the watcher runs already.
  relay_bridge::set_network_sink(sink);
  // Reads and sets the flag in one step, so of two callers arriving together just one starts the
  // watcher.
  if (g_watching.exchange(true)) return;
  if (auto base = account::account_base_url(); !base.empty())
    relay_bridge::set_product_site_target(base + "/");
  // The options come in as a parameter, which the coroutine frame keeps; a capture would be lost
  // with the lambda when this function returns.
  auto task = [](relay::NetwatchOptions options) -> asio::awaitable<void> {
    auto changes = relay::netwatch_subscribe(std::move(options));
    while (auto reason = co_await changes.next()) {
      std::shared_ptr<relay::WakeSlot> wake;
      {
        // Takes only wake_mutex, so a change of network gets through while relay_client_for holds
        // the slot's lock. The copied pointer keeps the wake slot alive if the client is replaced
        // meanwhile.
        std::lock_guard lock(relay_slot().wake_mutex);
        wake = relay_slot().wake;
      }
      if (wake) wake->put(*reason);
      // Sent even when no relay client runs, since reachability matters to the other routes too.
      relay_bridge::nudge_network_check(true);
    }
  };
  runtime::spawn_background(task(times().netwatch));
}

}  // namespace nolm::remote_access
