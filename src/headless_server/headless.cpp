#include "headless_server/headless.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "account/account.h"
#include "analytics/capture/capture_event.h"
#include "analytics/panic_report.h"
#include "app_link/app_link.h"
#include "base/log.h"
#include "bots/bot_making.h"
#include "bots/learning.h"
#include "engine/agent_processes.h"
#include "engine/queue_copy.h"
#include "engine/unfinished_worktrees.h"
#include "events/event_delivery.h"
#include "events/event_sink.h"
#include "folders/index_store.h"
#include "git/snapshots.h"
#include "harness/opencode/shared_service.h"
#include "harness/pi/models.h"
#include "headless/profiles.h"
#include "headless_server/accept_loop.h"
#include "headless_server/command_endpoint.h"
#include "headless_server/connection.h"
#include "headless_server/remote_access_commands.h"
#include "headless_server/restart_idle.h"
#include "headless_server/serve_files.h"
#include "headless_server/serve_hub.h"
#include "headless_server/serve_lock.h"
#include "headless_server/server_rows.h"
#include "headless_server/shutdown.h"
#include "headless_server/startup_repairs.h"
#include "headless_server/welcome.h"
#include "issues/commands.h"
#include "machines/machine_link.h"
#include "machines/machine_tunnels.h"
#include "machines/machines.h"
#include "machines/server_list.h"
#include "mcp_server/tools/tools.h"
#include "orchestration/auto_compact.h"
#include "orchestration/caller.h"
#include "orchestration/draft_requests.h"
#include "orchestration/remote_asks.h"
#include "orchestration/remote_reports.h"
#include "orchestration/stall_scan.h"
#include "platform/file_watch.h"
#include "remote/bot_answers.h"
#include "remote_access/remote_access.h"
#include "remote_access/serve_loop.h"
#include "routine_runner/routine_runner.h"
#include "runtime/blocking.h"
#include "runtime/clock.h"
#include "runtime/runtime.h"
#include "secrets/secret_start.h"
#include "session_actions/bot_commands.h"
#include "shared/serve_owner.h"
#include "stalls/held_flags_pass.h"
#include "stalls/live_sets.h"
#include "stalls/titles.h"
#include "store/data_dir.h"
#include "store/session_index.h"

namespace nolm::server {
namespace {

constexpr off_t kServerLogCap = 10485760;

// Browser clients and other machines' forwards look for the server here.
constexpr std::uint16_t kUsualPort = 7317;

// Every listener sets address reuse, a port the system chose included: the
// connections it accepts then let a server started again after a crash take
// the port back while they wait out TIME_WAIT, so its browsers reconnect.
Result<tcp::acceptor> bind_port(const asio::any_io_executor& executor, std::uint16_t port) {
  tcp::acceptor acceptor(executor);
  tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(ec.message());
  return acceptor;
}

// The port the last server of this data directory had ("serve-port").
std::optional<std::uint16_t> earlier_port(const fs::path& dir) {
  std::ifstream in(dir / "serve-port");
  std::stringstream text;
  text << in.rdbuf();
  auto read = shared::read_serve_port(text.str());
  if (!read || read->port == 0) return std::nullopt;
  return read->port;
}

// NOLM_USUAL_PORT names another, or 0 for none: the test runner's servers
// never take the port of the user's own server, nor one another's.
std::uint16_t usual_port() {
  const char* text = std::getenv("NOLM_USUAL_PORT");
  if (!text || !*text) return kUsualPort;
  unsigned value = 0;
  const char* end = text + std::strlen(text);
  auto [at, ec] = std::from_chars(text, end, value);
  if (ec != std::errc() || at != end || value > 65535) return kUsualPort;
  return static_cast<std::uint16_t>(value);
}

// The usual port when it is free; else the one this data directory's last
// server had, so that other machines that added it by its address reach it
// again after a restart; else any free one.
Result<tcp::acceptor> bind_loopback(const asio::any_io_executor& executor,
                                    std::optional<std::uint16_t> earlier) {
  const std::uint16_t usual = usual_port();
  if (usual != 0) {
    if (auto taken = bind_port(executor, usual)) return std::move(*taken);
  }
  if (earlier && *earlier != usual) {
    if (auto kept = bind_port(executor, *earlier)) return std::move(*kept);
  }
  auto any = bind_port(executor, 0);
  if (!any) return std::unexpected(with_cause("could not bind a local port", any.error()));
  return std::move(*any);
}

struct LongLivedTask {
  std::string_view name;
  asio::awaitable<void> (*start)(events::EventSink& sink);
};

// Started in this order, never awaited; the command-line endpoint comes
// last. Each gets the sink the server was started with.
const std::vector<LongLivedTask>& long_lived_tasks() {
  static const std::vector<LongLivedTask> tasks = {
      // What this machine's tasks on other machines report, then the
      // answers to the questions asked of other machines' bots.
      {"poll_remote_reports",
       [](events::EventSink& sink) { return orchestration::poll_remote_reports(sink); }},
      {"remote_asks_loop",
       [](events::EventSink& sink) { return orchestration::remote_asks_loop(sink); }},
      {"stall_watch_task",
       [](events::EventSink& sink) {
         return orchestration::run_stall_scanner(sink, orchestration::kStallScanPeriod,
                                                 orchestration::kStallWakeSettle,
                                                 runtime::Clock::system());
       }},
      {"held_flags_loop",
       [](events::EventSink& sink) {
         return stalls::run_held_flags_loop(sink, stalls::kHeldFlagsPeriod,
                                            runtime::Clock::system());
       }},
      {"schedule_routines",
       [](events::EventSink& sink) {
         return routine_runner::schedule_routines(sink, routine_runner::default_runner_options());
       }},
      // At a period set by the settings read when it starts.
      {"compact_bot_chats",
       [](events::EventSink& sink) {
         return orchestration::run_auto_compaction(sink, runtime::Clock::system(),
                                                   &orchestration::process_env);
       }},
      {"keep_opencode_service",
       [](events::EventSink&) { return opencode::keep_opencode_service(); }},
      {"listen_orchestration_pipe",
       [](events::EventSink& sink) { return listen_orchestration_pipe(sink); }},
  };
  return tasks;
}

// Clients hand the token only to a server whose folder is private, so one
// left readable (made by hand, or by an older build) is made private here;
// another user's folder is not this server's to serve.
Result<> make_data_dir_private(const fs::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0)
    return std::unexpected(with_cause("could not read " + dir.string(), std::strerror(errno)));
  if (st.st_uid != ::getuid())
    return std::unexpected("the data directory " + dir.string() + " belongs to another user");
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
    return std::unexpected(
        with_cause("could not make " + dir.string() + " private", std::strerror(errno)));
  return {};
}

// The desktop app edits "servers.json" itself: a machine it removed keeps no
// tunnel here.
// Under the list's lock: a machine added here meanwhile is saved before its
// tunnel is kept, so a list read without it never drops that tunnel. A list
// that cannot be read drops nothing.
asio::awaitable<void> drop_unlisted_machines() {
  auto guard = co_await machines::servers_file_lock();
  if (!guard) co_return;
  auto machines = co_await machines::read_servers();
  if (!machines) co_return;
  std::set<std::string> listed;
  for (const auto& machine : *machines) listed.insert(machine.id);
  (void)co_await machines::drop_unlisted_tunnels(std::move(listed));
}

void watch_machine_list(const fs::path& dir, const asio::any_io_executor& executor) {
  const std::string list = (dir / "servers.json").string();
  auto watcher = platform::FileWatcher::create([list, executor](const std::string& changed) {
    if (changed == list) asio::co_spawn(executor, drop_unlisted_machines(), asio::detached);
  });
  if (watcher) {
    if (auto watched = (*watcher)->watch_folder(dir.string()); !watched) {
      log_line("[servers watch err] " + log_safe(watched.error()));
      return;
    }
    // For the life of the process.
    static std::unique_ptr<platform::FileWatcher> kept;
    kept = std::move(*watcher);
  } else {
    log_line("[servers watch err] " + log_safe(watcher.error()));
  }
}

}  // namespace

std::vector<std::string_view> long_lived_task_names() {
  std::vector<std::string_view> names;
  for (const auto& task : long_lived_tasks()) names.push_back(task.name);
  return names;
}

asio::awaitable<Result<fs::path>> start_headless_services(events::EventSink& sink) {
  app_link::mark_headless_server();
  remember_program_file();
  pi::use_pi_models_listing();
  auto dir = co_await store::resolve_data_dir();
  if (!dir) co_return dir;
  CO_TRY_VOID(make_data_dir_private(*dir));
  CO_TRY_VOID(co_await take_serve_lock(*dir));
  // Usage events are sent from here on (the past crashes among them).
  analytics::install_analytics_sender();
  // Only the instance that holds the lock reports the crashes of the last
  // runs; a crash from here on is written for the next one.
  if (auto hooked = analytics::install_panic_hook(*dir); !hooked) {
    log_line("[panic err] " + log_safe(hooked.error()));
  }
  auto report_job = [dir = *dir] { return analytics::report_past_panics(dir); };
  co_await runtime::spawn_blocking(std::move(report_job));
  co_await store::sweep_stale_temporaries(*dir);
  auto snapshots_job = [] { return git::remove_stale_snapshot_indexes(); };
  co_await runtime::spawn_blocking(std::move(snapshots_job));
  // Before any agent starts: what a server killed without its shutdown left.
  auto left = co_await engine::end_agents_of_earlier_runs();
  co_await reset_running_sessions(left);
  // After the cut turns' ends: the lessons whose cards a crash cut.
  co_await bots::record_cut_lessons();
  // What was still queued for the agents that run no more.
  co_await engine::log_queued_copies_left(sink);
  // What a crash cut between making a thing and recording it: worktrees and
  // bot folders that nothing names go, drafts being started are settled.
  co_await engine::undo_unfinished_worktrees();
  co_await bots::undo_unmade_bots();
  // Before the bots' removals and the drafts, whose settling may delete
  // sessions of their own.
  co_await finish_cut_deletes();
  co_await session_actions::finish_cut_bot_removals();
  // Before any machine link starts: a token no listed machine holds.
  co_await machines::drop_unlisted_tokens();
  // A Linear account left by a cut connect or disconnect without its key.
  co_await issues::drop_unpaired_linear_state();
  // A sign-in cut between storing its link and its account.
  co_await account::finish_cut_sign_ins();
  co_await orchestration::settle_cut_draft_starts(sink);
  // After the drafts: a draft's session without its prompt is deleted there.
  co_await finish_cut_session_starts();
  co_await backfill_worktrees();
  // Before the sweeps that take a cut fork's log for a session's.
  co_await undo_cut_forks();
  co_await remove_unnamed_attachment_copies();
  co_await sweep_unowned_attachments();
  co_await sweep_cut_fork_copies();
  co_await sweep_cut_picture_copies();
  co_await prune_recordings_of_deleted_sessions();
  co_await sweep_unowned_downloads_and_pi_sessions();
  co_await restart_auto_continues(sink);
  // Titles a kill cut before they were made.
  co_await stalls::make_pending_titles(sink);
  // Quick-open indexes start from the lists they held last time.
  folders::use_file_index_store(*dir / "file-index");
  // Questions from other machines that no bot answered before the last stop
  // are gone; the asking machine learns so when it next collects.
  co_await remote::prune_unanswered_questions();
  // The secret requests still open from the last run are pending again,
  // stored values are masked from here on, and one-time files are swept.
  co_await secrets::load_secret_values();
  asio::co_spawn(co_await asio::this_coro::executor, orchestration::adopt_and_reap_orphans(),
                 asio::detached);
  const auto executor = co_await asio::this_coro::executor;
  // Chromiums an earlier run left, then profile folders of sessions gone.
  asio::co_spawn(executor, headless::tidy_browser_profiles(), asio::detached);
  watch_machine_list(*dir, executor);
  for (const auto& task : long_lived_tasks())
    asio::co_spawn(executor, task.start(sink), asio::detached);
  co_return dir;
}

void cap_server_log(const fs::path& dir) {
  fs::path log = dir / "server.log";
  struct stat st;
  if (::stat(log.c_str(), &st) != 0 || st.st_size <= kServerLogCap) return;
  int fd = ::open(log.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  [[maybe_unused]] int cut = ::ftruncate(fd, 0);
  ::close(fd);
}

namespace {

// Remote access serves the same protocol on a listener of its own.
void install_remote_access_loop() {
  remote_access::ServeHooks hooks;
  hooks.token = [] { return serve_token(); };
  hooks.serve = [](tcp::acceptor listener, std::shared_ptr<const std::string> token,
                   fs::path tunnel_url) -> asio::awaitable<std::optional<std::string>> {
    co_await serve_select_loop(std::move(listener), runtime::Runtime::global().executor(),
                               std::move(token), std::move(tunnel_url));
    co_return std::nullopt;
  };
  remote_access::install_serve_hooks(std::move(hooks));
}

// Debian's soft limit of 1,024 descriptors is soon reached: each visitor
// through the relay costs about three.
void raise_descriptor_limit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
    log_line("[serve err] could not raise the descriptor limit: " +
             std::string(std::strerror(errno)));
}

}  // namespace

asio::awaitable<Result<>> run_headless() {
  raise_descriptor_limit();
  // Every interface event reaches the WebSocket clients through the hub from
  // the first step on: what the start-up's tidying and the tasks it starts
  // emit is part of the live state a client is given when it connects.
  events::deliver_global_events_to([](std::string_view name, const nlohmann::json& payload) {
    event_hub().event_frame(name, payload);
  });
  auto started_or = co_await start_headless_services(events::EventSink::global());
  auto started = CO_TRY(std::move(started_or));
  const fs::path dir = started;

  auto cap_job = [&dir] { cap_server_log(dir); };
  co_await runtime::spawn_blocking(std::move(cap_job));

  auto token_or = co_await serve_token();
  auto token = CO_TRY(std::move(token_or));

  auto earlier_job = [&dir] { return earlier_port(dir); };
  auto earlier = co_await runtime::spawn_blocking(std::move(earlier_job));
  const std::optional<std::uint16_t> kept = earlier ? *earlier : std::nullopt;
  const auto executor = co_await asio::this_coro::executor;
  auto acceptor = CO_TRY(bind_loopback(executor, kept));
  boost::system::error_code ec;
  std::uint16_t port = acceptor.local_endpoint(ec).port();
  if (ec) co_return std::unexpected(with_cause("could not bind a local port", ec.message()));

  account::account_timing_from_env();
  account::record_serve_port(port);
  CO_TRY_VOID(co_await write_serve_port(dir, port));

  install_remote_access_loop();
  machines::install_first_task_announcement();
  asio::co_spawn(co_await asio::this_coro::executor,
                 remote_access::start_remote_access(events::EventSink::global()), asio::detached);
  watch_interrupt(co_await asio::this_coro::executor);

  log_line("nolm --serve listening on 127.0.0.1:" + std::to_string(port) + ", home " +
           log_safe(dir.string()));

  register_restart_when_idle(co_await asio::this_coro::executor);
  register_remote_access_commands();
  install_server_rows();

  stalls::set_live_sets_source([] { return event_hub().session_sets(); });
  mcp::tools::set_open_asks_source([] { return live_asks(); });

  auto shared_token = std::make_shared<const std::string>(std::move(token));
  // Where the socket cannot move to its own thread, the runtime accepts.
  auto runtime = co_await asio::this_coro::executor;
  auto moved = move_to_accept_thread(acceptor);
  if (!moved) log_line("[serve accept err] " + log_safe(moved.error()));
  tcp::acceptor serving = moved ? std::move(*moved) : std::move(acceptor);
  co_await serve_select_loop(std::move(serving), runtime, std::move(shared_token),
                             dir / "tunnel-url");
  co_return Result<>{};
}

}  // namespace nolm::server
