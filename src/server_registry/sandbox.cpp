// The sandbox steps of a connection, resuming and extending machines that
// stop by themselves, and the poller that watches a sandbox's lifetime.
#include "server_registry/sandbox.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "analytics/feature_usage.h"
#include "base/log.h"
#include "boat/boat.h"
#include "cloud/cloud_client.h"
#include "machines/server_list.h"
#include "server_registry/cloud_machines.h"
#include "ssh/address.h"
#include "ssh/config.h"

namespace nolm::servers {

namespace {

using SysNanos = std::chrono::sys_time<std::chrono::nanoseconds>;

// The as_tuple wrapper hands the timer's error back as a value, which is dropped here, so a
// cancelled wait ends early without throwing into the caller's loop.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

SysNanos utc_now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

asio::awaitable<void> persist_or_log() {
  if (auto saved = co_await persist_servers(); !saved) log_line("[servers err] " + saved.error());
}

// Clears only the live state. The saved link in config.boat stays, so a later report of the same
// id can still be matched against it.
void remove_sandbox_state(const std::string& id) {
  with_servers([&] {
    if (ServerEntry* e = find_entry(id)) e->sandbox.reset();
  });
  emit_servers_changed();
}

// Returns a copy, so the caller can hold it across a co_await while the entry changes or goes
// away. An unknown id and an entry without a link both give nullopt.
std::optional<machines::BoatLink> stored_link(const std::string& id) {
  return with_servers([&]() -> std::optional<machines::BoatLink> {
    ServerEntry* e = find_entry(id);
    if (!e) return std::nullopt;
    return e->config.boat;
  });
}

// The failure texts of a tool run that did not succeed.
std::optional<std::string> boat_run_failure(const boat::BoatRun& ran) {
  // The checks go in order: tool absent, tool not started, tool finished. nullopt means success,
  // and the std::get further down relies on the first two cases being ruled out.
  if (std::holds_alternative<boat::BoatNotInstalled>(ran))
    return std::string("boat isn't installed on this machine.");
  if (auto* failed = std::get_if<boat::BoatFailed>(&ran))
    return "Could not run boat: " + failed->error;
  const auto& finished = std::get<boat::BoatFinished>(ran);
  if (finished.status.success()) return std::nullopt;
  return boat::boat_error(finished.out, finished.err);
}

// "boat_alerts" to this machine's server, which hands it to the interface.
asio::awaitable<bool> publish_alerts(json alerts) {
  std::string local = kLocalId;
  std::string command = "boat_alerts";
  json args = json::object();
  args["alerts"] = std::move(alerts);
  const std::optional<std::string> no_ticket;
  const std::optional<std::chrono::milliseconds> no_limit;
  auto sent = co_await call_server(std::move(local), std::move(command), std::move(args), no_ticket,
                                   no_limit);
  // Only whether the call succeeded is passed on. boat_poller uses it to decide whether the list
  // still has to be sent.
  co_return sent.has_value();
}

}  // namespace

// Creates the sandbox state when there is none, and replaces the note even with nullopt, so an old
// message never outlives a phase change. With close set, the connection is closed in the same step
// as the phase changes. An unknown id changes nothing, though the change signal still goes out.
void set_sandbox_phase(const std::string& id, BoatPhase phase, std::optional<std::string> note,
                       bool close) {
  with_servers([&] {
    ServerEntry* e = find_entry(id);
    if (!e) return;
    if (!e->sandbox) e->sandbox.emplace();
    e->sandbox->phase = phase;
    e->sandbox->note = std::move(note);
    if (close) close_server_connection(*e);
  });
  emit_servers_changed();
}

// Unlike set_sandbox_phase this creates no state: an entry without one stays without one. The
// phase and stop time are kept, and a later successful query clears the flag.
void hide_sandbox_state(const std::string& id) {
  with_servers([&] {
    ServerEntry* e = find_entry(id);
    if (e && e->sandbox) e->sandbox->hidden = true;
  });
  emit_servers_changed();
}

namespace {

bool sandbox_in(const std::string& id, BoatPhase phase) {
  return with_servers([&] {
    ServerEntry* e = find_entry(id);
    return e && e->sandbox && e->sandbox->phase == phase;
  });
}

}  // namespace

bool sandbox_resuming(const std::string& id) { return sandbox_in(id, BoatPhase::Resuming); }

bool sandbox_stopped(const std::string& id) { return sandbox_in(id, BoatPhase::Stopped); }

// Compares the sandbox id a machine reports with the saved link. A missing, malformed or different
// id drops the live state of a linked entry; a plausible one is looked up with boat_info and, if
// it fits, becomes the link with stop_watch on, which is what makes boat_poller follow it.
asio::awaitable<void> reconcile_sandbox(std::string id, ssh::Target target,
                                        std::optional<std::string> reported) {
  const auto link = stored_link(id);
  if (!reported) {
    if (link) remove_sandbox_state(id);
    co_return;
  }
  if (!ssh::is_sandbox_id(*reported)) {
    if (link) remove_sandbox_state(id);
    co_return;
  }
  // An existing link wins over the report. Without this check, a machine reporting another
  // sandbox's id would have its entry resumed and extended under that id.
  if (link && link->id != *reported) {
    log_line("[boat] " + id + " reports " + *reported + ", but it is " + link->id +
             ". Ignoring it.");
    remove_sandbox_state(id);
    co_return;
  }
  // When the lookup fails, an unlinked entry is left unlinked, since the report alone proves
  // nothing. A linked one stays watched but hidden, so the poller can ask again.
  auto info = co_await boat::boat_info(*reported);
  if (!info) {
    hide_sandbox_state(id);
    if (!link) co_return;
    with_servers([&] {
      ServerEntry* e = find_entry(id);
      if (!e) return;
      if (e->sandbox) {
        e->sandbox->stop_watch = true;
        // Only Stopped is turned back. A Resuming phase belongs to resume_machine_task, and
        // changing it here would end the wait in resume_boat.
        if (e->sandbox->phase == BoatPhase::Stopped) e->sandbox->phase = BoatPhase::Running;
      } else {
        // checked_at stays unset in this new state, so boat_check_due reports it due at the
        // poller's next tick.
        SandboxState s;
        s.stop_watch = true;
        s.hidden = true;
        e->sandbox = s;
      }
    });
    co_return;
  }
  const std::optional<std::filesystem::path> no_file;
  auto resolved = co_await ssh::ssh_host_config(target, no_file, ssh::default_ssh_tools());
  std::optional<std::string> endpoint;
  // Built as host:port to compare with the sandbox's address: host "devbox" with port 2222 gives
  // "devbox:2222". If the target can't be resolved, endpoint stays empty and matches is false.
  if (resolved) endpoint = resolved->hostname + ":" + std::to_string(resolved->port);
  const bool matches = endpoint && info->address == endpoint;
  // A new link needs the address to match the SSH target. An entry already linked goes on without
  // a match and keeps its earlier endpoint in the line below.
  if (!link && !matches) co_return;
  machines::BoatLink next{*reported, matches ? endpoint : (link ? link->endpoint : std::nullopt)};
  const bool found = with_servers([&] {
    ServerEntry* e = find_entry(id);
    if (!e) return false;
    e->config.boat = next;
    // The state is rebuilt from scratch, so a resume under way has to be carried over by hand. Its
    // phase is what sandbox_resuming and resume_boat look at.
    const bool resuming = e->sandbox && e->sandbox->phase == BoatPhase::Resuming;
    SandboxState s;
    if (resuming) {
      s.phase = BoatPhase::Resuming;
      s.note = e->sandbox->note;
    }
    s.stops_at = info->archive_after;
    s.checked_at = std::chrono::steady_clock::now();
    s.stop_watch = true;
    s.hidden = false;
    e->sandbox = s;
    return true;
  });
  // Saves only when the link really changed, so a reconnect with the same id and endpoint causes
  // no write.
  if (found && next != link) co_await persist_or_log();
  emit_servers_changed();
}

// Decides what follows a failed SSH connection. SandboxStopped means the machine is stopped,
// RetryNow that the SSH details have just changed, ReplaceMessage supplies a better error text,
// and GoOn leaves the ordinary handling in place. Without a link or an answer from boat_info it is
// GoOn.
asio::awaitable<SandboxDecision> recover_sandbox(std::string id, Saved config,
                                                 ssh::SshFailure failure) {
  if (!config.boat) co_return GoOn{};
  const machines::BoatLink link = *config.boat;
  auto info = co_await boat::boat_info(link.id);
  if (!info) {
    hide_sandbox_state(id);
    co_return GoOn{};
  }
  with_servers([&] {
    ServerEntry* e = find_entry(id);
    if (!e) return;
    if (!e->sandbox) e->sandbox.emplace();
    SandboxState& s = *e->sandbox;
    s.hidden = false;
    // A resume under way keeps its phase even if the sandbox still counts as stopped; the resume
    // task itself decides how that ends.
    if (s.phase != BoatPhase::Resuming)
      s.phase = info->stopped ? BoatPhase::Stopped : BoatPhase::Running;
    s.stops_at = info->archive_after;
    // Takes the entry out of the poller's rounds, since sandbox_refresh_due skips entries without
    // stop_watch. reconcile_sandbox turns it on again.
    s.stop_watch = false;
  });
  emit_servers_changed();
  if (info->stopped) co_return SandboxStopped{};
  if (!config.ssh) co_return GoOn{};
  // With the address unchanged and no need for the user, rewriting the SSH details would gain
  // nothing. If either differs, the update is tried.
  if (!failure.needs_user && info->address == link.endpoint) co_return GoOn{};
  auto outcome = co_await boat::update_boat_ssh(link, *config.ssh);
  if (auto* updated = std::get_if<boat::BoatSshUpdate>(&outcome)) {
    // The link and SSH target are written together, so that no reader sees a new endpoint with the
    // old target. The entry is looked up afresh because it may have been removed during the wait.
    const bool found = with_servers([&] {
      ServerEntry* e = find_entry(id);
      if (!e) return false;
      e->config.boat = machines::BoatLink{updated->id, updated->endpoint};
      e->config.ssh = updated->ssh;
      return true;
    });
    if (!found) co_return GoOn{};
    co_await persist_or_log();
    // An immediate retry makes sense only with changed details; otherwise it would repeat the
    // attempt that just failed.
    if (updated->changed) co_return RetryNow{};
    co_return GoOn{};
  }
  if (std::holds_alternative<boat::BoatNotApplicable>(outcome))
    co_return ReplaceMessage{"It's running again, but the Host " +
                             ssh::ssh_host_label(config.ssh->dest) +
                             " block in ~/.ssh/config doesn't point at this sandbox any more, so "
                             "Nolm left it alone."};
  co_return ReplaceMessage{"It's running again, but Nolm couldn't update its SSH details: " +
                           std::get<std::string>(outcome)};
}

// Shows the server as stopped, then polls until the sandbox no longer reports itself stopped. A
// failed query also ends the wait, so a caller isn't held here when the state can't be learned.
// The first query comes one poll interval after the start.
asio::awaitable<void> wait_while_stopped(std::string id, std::string sandbox) {
  set_server_state(id, ServerStatus::Disconnected, std::nullopt, std::string("Stopped"),
                   std::nullopt);
  const auto poll = registry_options().times.stopped_poll;
  for (;;) {
    // Not cut short by the reconnect signal: the sandbox decides.
    co_await sleep_for(poll);
    auto info = co_await boat::boat_info(sandbox);
    if (!info || !info->stopped) co_return;
  }
}

// ------------------------------------------------------------ resuming

namespace {

struct SandboxTarget {
  machines::BoatLink link;
};
// With fresh set, the resume request is skipped and the connection wait uses fresh_connect_wait
// instead of connect_wait.
struct CloudTarget {
  std::string machine;
  bool fresh = false;
};
using ResumeTarget = std::variant<SandboxTarget, CloudTarget>;

// For name "dev" and last error "timed out" this gives "dev is running, but Nolm hasn't answered
// on it yet. Last try: timed out"; without an error it ends after the first sentence.
std::string not_answered_note(const std::string& name, const std::optional<std::string>& last) {
  return name + " is running, but Nolm hasn't answered on it yet." +
         (last ? " Last try: " + *last : std::string());
}

// Step 3 of the resume: a fresh connection, waited for.
asio::awaitable<void> wait_for_connection(const std::string& id, bool fresh) {
  const auto times = registry_options().times;
  // Closes the old connection first, so that the loop below waits for a new one. The phase stays
  // Resuming until an outcome is known, which keeps callers of resume_boat waiting.
  set_sandbox_phase(id, BoatPhase::Resuming, std::nullopt, true);
  const auto deadline =
      std::chrono::steady_clock::now() + (fresh ? times.fresh_connect_wait : times.connect_wait);
  std::optional<std::string> last_try;
  std::string name;
  while (std::chrono::steady_clock::now() < deadline) {
    co_await sleep_for(times.connect_check);
    struct Seen {
      bool connected;
      bool refused;
      std::optional<std::string> error;
      std::string name;
    };
    // Copies what is needed out of the entry in one step, so the decisions below rest on a single
    // consistent view. nullopt means the server was removed, and then there is no phase left to
    // set.
    auto seen = with_servers([&]() -> std::optional<Seen> {
      ServerEntry* e = find_entry(id);
      if (!e) return std::nullopt;
      return Seen{e->status == ServerStatus::Connected, e->refused, e->error, e->config.name};
    });
    if (!seen) co_return;
    name = seen->name;
    if (seen->connected) {
      set_sandbox_phase(id, BoatPhase::Running, std::nullopt, false);
      co_return;
    }
    // A refusal ends the wait at once rather than at the deadline. The phase becomes Running
    // because the machine itself is up, and the error goes into the note that resume_boat returns.
    if (seen->refused) {
      set_sandbox_phase(id, BoatPhase::Running, seen->error, false);
      co_return;
    }
    // Keeps the latest error seen, as the entry may hold none at the moment the deadline passes.
    if (seen->error) last_try = seen->error;
  }
  auto named = with_servers([&]() -> std::string {
    ServerEntry* e = find_entry(id);
    return e ? e->config.name : std::string();
  });
  set_sandbox_phase(id, BoatPhase::Running, not_answered_note(named, last_try), false);
}

// Runs apart from the resume_boat call that started it and reports only through the sandbox phase
// and note. Every path with the entry still present must leave Resuming: Stopped when the machine
// could not be started, Running once it is up, with a note if the connection failed.
asio::awaitable<void> resume_machine_task(std::string id, ResumeTarget target) {
  const auto times = registry_options().times;
  if (auto* sandbox = std::get_if<SandboxTarget>(&target)) {
    std::vector<std::string> args{"resume", sandbox->link.id};
    auto ran = co_await boat::run_boat(std::move(args), times.boat_resume_limit);
    if (auto failed = boat_run_failure(ran)) {
      set_sandbox_phase(id, BoatPhase::Stopped, *failed, true);
      co_return;
    }
    // Reads the SSH target after the tool has finished, since it may have been edited meanwhile.
    // Without a target there is nothing to update, and the connection is awaited directly.
    auto ssh = with_servers([&]() -> std::optional<ssh::Target> {
      ServerEntry* e = find_entry(id);
      return e ? e->config.ssh : std::nullopt;
    });
    if (ssh) {
      auto outcome = co_await boat::update_boat_ssh(sandbox->link, *ssh);
      if (auto* updated = std::get_if<boat::BoatSshUpdate>(&outcome)) {
        with_servers([&] {
          if (ServerEntry* e = find_entry(id)) {
            e->config.boat = machines::BoatLink{updated->id, updated->endpoint};
            e->config.ssh = updated->ssh;
          }
        });
        (void)co_await persist_servers();
      } else {
        const std::string note =
            std::holds_alternative<boat::BoatNotApplicable>(outcome)
                ? "It's running again, but the Host " + ssh::ssh_host_label(ssh->dest) +
                      " block in ~/.ssh/config doesn't point at this sandbox any more, so Nolm "
                      "left it alone."
                : "It's running again, but Nolm couldn't update its SSH details: " +
                      std::get<std::string>(outcome);
        // The sandbox runs but can't be reached with the present details, so the task ends here
        // instead of waiting for a connection. The note becomes the error resume_boat returns.
        set_sandbox_phase(id, BoatPhase::Running, note, true);
        co_return;
      }
    }
    co_await wait_for_connection(id, false);
    co_return;
  }
  const auto& cloud = std::get<CloudTarget>(target);
  if (!cloud.fresh) {
    auto key = co_await cloud_key();
    if (!key) {
      set_sandbox_phase(id, BoatPhase::Stopped,
                        std::string("Nolm Cloud has no key. Add it in Settings, Servers."), true);
      co_return;
    }
    auto answer = co_await cloud::cloud_request("POST", "/machines/" + cloud.machine + "/resume",
                                                *key, cloud::kStartLimit);
    // Folds a failed request and an unreadable answer into one error, so both take the same path
    // to Stopped below.
    Result<cloud::One> one =
        answer ? cloud::read_one(*answer) : Result<cloud::One>(std::unexpected(answer.error()));
    if (!one) {
      set_sandbox_phase(id, BoatPhase::Stopped, one.error(), true);
      co_return;
    }
    if (one->machine.url) {
      if (auto url = machines::server_ws_url(*one->machine.url)) {
        const bool changed = with_servers([&] {
          ServerEntry* e = find_entry(id);
          // False for a removed entry and for an unchanged address, so the list is saved only when
          // the address really moved.
          if (!e || e->config.url == *url) return false;
          e->config.url = *url;
          return true;
        });
        if (changed) (void)co_await persist_servers();
      }
    }
  }
  co_await wait_for_connection(id, cloud.fresh);
}

}  // namespace

// Starts a resume, or joins one already running, and waits until the server is connected or the
// attempt has failed. An already connected server succeeds at once with nothing changed.
asio::awaitable<Result<>> resume_boat(std::string id, bool fresh) {
  struct Begun {
    bool connected = false;
    bool started = false;
    bool was_off = false;
    std::optional<ResumeTarget> target;
  };
  auto begun = CO_TRY(with_servers([&]() -> Result<Begun> {
    ServerEntry* e = find_entry(id);
    if (!e) return std::unexpected(std::string(kNoSuchServer));
    Begun b;
    if (e->status == ServerStatus::Connected) {
      b.connected = true;
      return b;
    }
    // The cloud link is looked at first, so an entry with both links is resumed through the cloud.
    if (e->config.cloud) {
      b.target = CloudTarget{*e->config.cloud, fresh};
    } else if (e->config.boat) {
      b.target = SandboxTarget{*e->config.boat};
    } else {
      return std::unexpected(std::string("This server is not a boat sandbox."));
    }
    b.was_off = e->config.off;
    e->config.off = false;
    // A new state begins as Stopped so that the check below sees no resume under way and starts
    // one.
    if (!e->sandbox) {
      e->sandbox.emplace();
      e->sandbox->phase = BoatPhase::Stopped;
    }
    e->sandbox->note.reset();
    // The phase guards against a second resume of the same machine.
    if (e->sandbox->phase != BoatPhase::Resuming) {
      // Check and change happen in the same with_servers call, so of two callers only the first
      // starts the task. The second finds Resuming, leaves started false and merely waits for the
      // same outcome.
      e->sandbox->phase = BoatPhase::Resuming;
      stop_server_connection(*e);
      b.started = true;
    }
    return b;
  }));
  if (begun.connected) co_return Result<>{};
  emit_servers_changed();
  if (begun.started) {
    const bool cloud = std::holds_alternative<CloudTarget>(*begun.target);
    analytics::track_event("feature_used",
                           json{{"feature", cloud ? "cloud_resumed" : "boat_resumed"}});
    // The task runs independently: if this call gives up at its deadline, the resume still goes on
    // and updates the entry.
    spawn_registry_work(resume_machine_task(id, *begun.target));
  }
  if (begun.was_off) {
    if (auto saved = co_await persist_servers(); !saved)
      log_line("[boat] could not save " + id + " turned back on: " + saved.error());
  }
  const auto times = registry_options().times;
  const auto deadline = std::chrono::steady_clock::now() + times.resume_wait;
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline)
      co_return std::unexpected(std::string("The sandbox didn't come back in time."));
    co_await sleep_for(times.resume_check);
    // Three outcomes: nullopt means keep waiting, true means connected, and an error ends the
    // wait. Connected is tested before the phase, because the connection can be up before the task
    // has set Running.
    auto state = with_servers([&]() -> std::optional<Result<bool>> {
      ServerEntry* e = find_entry(id);
      if (!e)
        return Result<bool>(
            std::unexpected(std::string("The server was removed while it was resuming.")));
      if (e->status == ServerStatus::Connected) return Result<bool>(true);
      // A missing state also counts as undecided, since reconcile_sandbox may remove it during the
      // resume; the status or the deadline then settles the matter.
      if (!e->sandbox || e->sandbox->phase == BoatPhase::Resuming) return std::nullopt;
      return Result<bool>(
          std::unexpected(e->sandbox->note.value_or(e->config.name + " did not come back.")));
    });
    if (!state) continue;
    if (!*state) co_return std::unexpected(state->error());
    co_return Result<>{};
  }
}

// Prolongs the sandbox's life through the tool, then refreshes the stop time shown. If only that
// refresh fails, the call still succeeds, because the extension itself went through.
asio::awaitable<Result<>> extend_boat(std::string id, std::uint32_t minutes) {
  auto sandbox = CO_TRY(with_servers([&]() -> Result<std::string> {
    ServerEntry* e = find_entry(id);
    if (!e) return std::unexpected(std::string(kNoSuchServer));
    if (!e->config.boat) return std::unexpected(std::string("This server is not a boat sandbox."));
    return e->config.boat->id;
  }));
  // Widened before multiplying, so that large values can't wrap in 32 bits: 90 minutes give 5400
  // seconds, and the largest input gives 257698037700.
  const std::uint64_t seconds = static_cast<std::uint64_t>(minutes) * 60;
  std::vector<std::string> args{"extend", sandbox, "--ttl", std::to_string(seconds)};
  auto ran = co_await boat::run_boat(std::move(args), boat::kExtendLimit);
  if (auto failed = boat_run_failure(ran)) co_return std::unexpected(*failed);
  analytics::track_event("feature_used", json{{"feature", "boat_extended"}, {"minutes", minutes}});
  if (auto info = co_await boat::boat_info(sandbox)) {
    with_servers([&] {
      // The stop time only: the phase is the poller's and the resume's.
      ServerEntry* e = find_entry(id);
      if (!e || !e->sandbox) return;
      SandboxState& s = *e->sandbox;
      s.stops_at = info->archive_after;
      s.checked_at = std::chrono::steady_clock::now();
      s.hidden = false;
    });
  }
  emit_servers_changed();
  // The interface drops the sandbox alerts it shows.
  (void)co_await publish_alerts(json::array());
  co_return Result<>{};
}

// ------------------------------------------------------------ the poller

bool boat_check_due(const SandboxState& state, SysNanos now_utc,
                    std::chrono::steady_clock::time_point now, const MachineTimes& times) {
  // A state never checked is due at once.
  if (!state.checked_at) return true;
  auto every = times.check_every;
  // Close to the stop time the shorter-range interval check_near applies. With near_stop at 10
  // minutes, a stop 8 minutes away qualifies, and so does one already past, as its difference is
  // negative. The stop time is compared in wall-clock time, the interval since the last check on
  // the steady clock, which clock adjustments don't affect.
  if (state.stops_at && *state.stops_at - now_utc <= times.near_stop) every = times.check_near;
  return now - *state.checked_at >= every;
}

std::optional<std::pair<std::string, std::string>> sandbox_refresh_due(
    const ServerEntry& entry, SysNanos now_utc, std::chrono::steady_clock::time_point now,
    const MachineTimes& times) {
  // Needs a live state, a saved link and stop_watch. A cloud machine without a boat link is
  // therefore never queried here.
  if (!entry.sandbox || !entry.config.boat || !entry.sandbox->stop_watch) return std::nullopt;
  if (!boat_check_due(*entry.sandbox, now_utc, now, times)) return std::nullopt;
  return std::pair{entry.config.id, entry.config.boat->id};
}

// Runs without end: each tick it gathers the sandboxes due, queries them one after another and
// writes the answers back. The options are read anew on each round, so changed intervals take
// effect at the next tick.
asio::awaitable<void> boat_poller() {
  json published;  // null: nothing published yet
  for (;;) {
    const auto times = registry_options().times;
    co_await sleep_for(times.boat_tick);
    // Ids are copied out first because the queries suspend, and entries may be changed or removed
    // before the answers arrive.
    std::vector<std::pair<std::string, std::string>> due;
    with_servers([&] {
      const auto now_utc = utc_now();
      const auto now = std::chrono::steady_clock::now();
      for (const auto& e : servers_table()) {
        if (e.status != ServerStatus::Connected) continue;
        if (auto one = sandbox_refresh_due(e, now_utc, now, times)) due.push_back(std::move(*one));
      }
    });
    for (const auto& [id, sandbox] : due) {
      auto info = co_await boat::boat_info(sandbox);
      with_servers([&] {
        ServerEntry* e = find_entry(id);
        if (!e || !e->sandbox) return;
        SandboxState& s = *e->sandbox;
        // Set even when the query failed, so a sandbox that gives no answer is asked again after
        // the usual interval and not on each tick.
        s.checked_at = std::chrono::steady_clock::now();
        if (!info) {
          s.hidden = true;
          return;
        }
        if (info->stopped) close_server_connection(*e);
        s.stops_at = info->archive_after;
        s.hidden = false;
        // Only Stopped and Running trade places here: a running sandbox leaves Resuming untouched
        // for the resume task to finish.
        if (info->stopped) {
          s.phase = BoatPhase::Stopped;
        } else if (s.phase == BoatPhase::Stopped) {
          s.phase = BoatPhase::Running;
        }
      });
    }
    emit_servers_changed();
    // No sandbox alerts in this build: the empty list, published once.
    const json alerts = json::array();
    if (alerts != published || !alerts.empty()) {
      const bool sent = co_await publish_alerts(alerts);
      // Remembered only after a successful send. Until then published stays null, which differs
      // from an empty array, so the next tick tries again.
      if (sent) published = alerts;
    }
  }
}

}  // namespace nolm::servers
