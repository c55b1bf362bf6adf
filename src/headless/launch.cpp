/*
 * Runs one Chromium per session, from the start on demand to the close after idling.
 * ensure_headless_browser holds launch_lock while start_headless_chromium prepares the profile,
 * spawns the process, has register_browser set up the tasks around it, and sends the first
 * DevTools calls. The result lives in the shared browser_links() registry, whose entry owns the
 * sender of the stop signal: dropping the entry is how a browser is ended, both after a failed
 * attach and by the idle reaper. An exit nobody asked for goes the other way, from the watcher to
 * on_browser_lost. Chromium's stderr is collected throughout into a bounded tail, from which a
 * failed start takes its reason.
 */
#include "headless/launch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <mutex>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/ascii_text.h"
#include "base/log.h"
#include "base/unicode.h"
#include "browser_folders/session_folders.h"
#include "headless/automation.h"
#include "headless/cdp.h"
#include "headless/chromium_runtime.h"
#include "headless/settings.h"
#include "headless/tab_records.h"
#include "runtime/async_mutex.h"
#include "runtime/background.h"
#include "runtime/clock.h"
#include "runtime/os_error.h"
#include "runtime/runtime.h"
#include "shared/process_alive.h"
#include "store/data_dir.h"

namespace nolm::headless {

namespace {

// The gap between the two sizes spares an erase on each chunk: after a cut to 8192 bytes, at least
// 8193 more must arrive before the next one.
constexpr std::size_t kTailKept = 8192;
constexpr std::size_t kTailCut = 16385;
constexpr std::size_t kStderrPiece = 2048;

// Allocated once and never freed, so no static destructor can destroy it at exit while a coroutine
// still holds or awaits it.
runtime::AsyncMutex& launch_lock() {
  static auto* lock = new runtime::AsyncMutex();
  return *lock;
}

// Process-wide: once one session's start shows that the sandbox is unusable, later starts of every
// session skip the sandboxed attempt.
std::atomic<bool> no_sandbox{false};
std::atomic<bool> reaper_started{false};

// The watcher's two halves share a strand, so a stop never signals a process
// the other half has reaped.
struct Watch {
  std::shared_ptr<runtime::ChildProcess> child;
  // Handed to the pipe threads, which run outside the strand, so it has to be atomic, unlike the
  // two flags below.
  std::shared_ptr<std::atomic<bool>> reader_done = std::make_shared<std::atomic<bool>>(false);
  bool exited = false;   // on the strand
  bool stopped = false;  // on the strand
};

asio::awaitable<void> wait_for_exit(std::shared_ptr<Watch> watch, std::string session_id,
                                    std::uint64_t generation) {
  (void)co_await watch->child->wait();
  watch->exited = true;
  // A requested stop is no loss: whoever dropped the link deals with the tabs itself.
  if (watch->stopped) co_return;
  // What Chromium wrote before it ended is still in the pipe: let the reader
  // route it before the loss detaches the tabs, unless a child keeps the
  // pipe open.
  asio::steady_timer pause(co_await asio::this_coro::executor);
  // At most 50 pauses of 10 ms, so a pipe held open delays the loss report by about half a second.
  for (int round = 0; round < 50 && !*watch->reader_done; ++round) {
    pause.expires_after(std::chrono::milliseconds(10));
    co_await pause.async_wait(asio::use_awaitable);
  }
  on_browser_lost(session_id, generation);
}

// The received value is ignored, so a dropped sender counts as a stop just like a sent message.
// That is why removing the link is enough to end the browser.
asio::awaitable<void> wait_for_stop(std::shared_ptr<Watch> watch,
                                    runtime::OneshotReceiver<std::monostate> stop) {
  (void)co_await stop.recv();
  if (watch->exited) co_return;
  // Set before the signals, so that wait_for_exit, woken by the death they cause, does not report
  // it as a loss.
  watch->stopped = true;
  (void)watch->child->kill_group();
  (void)watch->child->kill();
}

asio::awaitable<void> collect_chromium_stderr(runtime::PipeReader reader,
                                              std::shared_ptr<StderrTail> tail) {
  for (;;) {
    auto chunk = co_await reader.read_some(kStderrPiece);
    if (!chunk || chunk->empty()) break;
    append_stderr_tail(*tail, *chunk);
  }
  // Reached after a read error as well as at the end of the stream; otherwise a failed start would
  // sit out its whole stderr_wait.
  end_stderr_tail(*tail);
}

// Chromium's exit and the link's stop, whichever comes first, on one strand.
void watch_chromium(const auto& executor, std::shared_ptr<Watch> watch,
                    runtime::OneshotReceiver<std::monostate> stop, const std::string& session_id,
                    std::uint64_t generation) {
  // Both coroutines take their arguments by value, since this function returns while they are
  // still running. The strand keeps their steps from overlapping, so exited and stopped need no
  // lock.
  auto strand = asio::make_strand(executor);
  asio::co_spawn(strand, wait_for_exit(watch, session_id, generation), asio::detached);
  asio::co_spawn(strand, wait_for_stop(watch, std::move(stop)), asio::detached);
}

// Whole minutes, rounded down: 90000 ms gives "1" and 59999 ms gives "0". The caller adds the
// unit.
std::string sleep_text(std::chrono::milliseconds idle) {
  return std::to_string(std::chrono::duration_cast<std::chrono::minutes>(idle).count());
}

// A link is in the registry from register_browser on, before the attach calls are done, so finding
// one is not enough: the flag must be set too.
bool browser_attached(std::string_view session_id) {
  auto& all = browser_links();
  std::lock_guard lock(all.mutex);
  auto it = all.links.find(session_id);
  return it != all.links.end() && it->second.attached;
}

}  // namespace

// Shared between the collecting coroutine, which appends, and a failed start, which polls for the
// end and then reads the text.
struct StderrTail {
  std::mutex mutex;
  std::string text;    // guarded by mutex
  bool ended = false;  // guarded by mutex
};

std::shared_ptr<StderrTail> make_stderr_tail() { return std::make_shared<StderrTail>(); }

void append_stderr_tail(StderrTail& tail, std::string_view chunk) {
  const std::string text = utf8_lossy(chunk);
  std::lock_guard lock(tail.mutex);
  tail.text += text;
  if (tail.text.size() < kTailCut) return;
  // With 16385 bytes held, cut is 8193 and the last 8192 remain. Bytes of the form 10xxxxxx
  // continue a character, so the loop moves past them and may keep slightly less.
  std::size_t cut = tail.text.size() - kTailKept;
  // Start at a character boundary.
  while (cut < tail.text.size() && (static_cast<unsigned char>(tail.text[cut]) & 0xC0) == 0x80)
    ++cut;
  tail.text.erase(0, cut);
}

std::string stderr_tail_text(StderrTail& tail) {
  std::lock_guard lock(tail.mutex);
  return tail.text;
}

void end_stderr_tail(StderrTail& tail) {
  std::lock_guard lock(tail.mutex);
  tail.ended = true;
}

bool stderr_tail_ended(StderrTail& tail) {
  std::lock_guard lock(tail.mutex);
  return tail.ended;
}

// The first telling line wins over later ones, as what follows is often only a consequence:
// "starting\nERROR no display\nbye" gives "ERROR no display", while "starting\nbye\n" gives "bye".
// An empty or blank tail gives the failure passed in.
std::string start_failure_reason(std::string_view tail, std::string_view failure) {
  std::string_view last;
  std::string_view rest = tail;
  while (!rest.empty()) {
    auto end = rest.find('\n');
    auto line = trim_ascii_space(rest.substr(0, end));
    // A newline at the very end gives substr(size), which is a valid empty view and ends the loop.
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (line.empty()) continue;
    if (line.find("FATAL") != std::string_view::npos ||
        line.find("ERROR") != std::string_view::npos ||
        line.find("error while loading") != std::string_view::npos)
      return std::string(line);
    last = line;
  }
  if (!last.empty()) return std::string(last);
  return std::string(failure);
}

// Searches within the text, because the caller passes the whole message with "Chromium did not
// start: " in front.
bool is_sandbox_failure(std::string_view failure) {
  return failure.find("No usable sandbox") != std::string_view::npos ||
         failure.find("Running as root without --no-sandbox is not supported") !=
             std::string_view::npos;
}

bool sandbox_unusable() { return no_sandbox.load(); }
void reset_sandbox_for_tests() { no_sandbox = false; }

// Neither "/" nor "." passes, so the id joined to the browser folder names a direct child of it.
// end_orphan_chromiums uses the same test to recognise profiles.
bool is_browser_session_id(std::string_view session_id) {
  if (session_id.empty()) return false;
  for (char c : session_id) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != '-') return false;
  }
  return true;
}

std::uint64_t register_browser(const std::string& session_id, platform::DevToolsPipe pipe,
                               std::shared_ptr<StderrTail> tail) {
  auto executor = runtime::Runtime::global().executor();
  // Taken before pipe.process is moved into the watch below.
  if (auto stderr_reader = pipe.process.take_stderr()) {
    // Stderr is read even if the caller wants no tail: a pipe nobody drains fills up and would
    // block Chromium on its next write.
    if (!tail) tail = make_stderr_tail();
    asio::co_spawn(executor, collect_chromium_stderr(std::move(*stderr_reader), tail),
                   asio::detached);
  } else if (tail) {
    end_stderr_tail(*tail);  // nothing will come
  }
  // The pipe threads, the watcher and the link all carry this same number, which ties a report of
  // a loss to this browser and not to a later one of the same session.
  std::uint64_t generation = next_generation();
  auto queue = std::make_shared<OutgoingQueue>();
  auto watch = std::make_shared<Watch>();
  start_pipe_threads(session_id, queue, std::move(pipe.writer), std::move(pipe.reader), generation,
                     watch->reader_done);

  // The sending half goes into the link and the receiving half to the watcher, which ties
  // Chromium's life to the registry entry.
  auto [stop, stopped] = runtime::make_oneshot<std::monostate>();
  watch->child = std::make_shared<runtime::ChildProcess>(std::move(pipe.process));
  watch_chromium(executor, watch, std::move(stopped), session_id, generation);

  // Registration counts as use, so the idle time starts from here and not from some earlier
  // moment.
  BrowserLink link{.outgoing = OutgoingSender(std::move(queue)),
                   .last_used = headless_clock().now(),
                   .generation = generation,
                   .stop = std::move(stop)};
  insert_browser_link(session_id, std::move(link));
  return generation;
}

asio::awaitable<Result<>> start_headless_chromium(std::string session_id, std::string executable,
                                                  bool sandbox) {
  fs::path profile = store::browser_dir() / session_id;
  if (std::error_code ec = browser::make_private_browser_folder(profile)) {
    co_return std::unexpected("could not create " + profile.string() + ": " +
                              runtime::os_error_text(ec.value()));
  }
  ::chmod(profile.c_str(), 0700);
  // Must come before the spawn: Chromium refuses a profile whose lock names another host.
  clear_stale_profile_lock(profile);

  platform::ChromiumCommand command;
  command.program = std::move(executable);
  command.args = {"--user-data-dir=" + profile.string(),
                  "--headless",
                  "--window-size=1440,900",
                  "--no-first-run",
                  "--no-default-browser-check",
                  "--mute-audio",
                  "--password-store=basic",
                  "--use-mock-keychain"};
  for (const char* flag : platform::kQuietChromiumFlags) command.args.emplace_back(flag);
  if (!sandbox) command.args.push_back("--no-sandbox");
  command.std_in = runtime::Stdio::null();
  command.std_out = runtime::Stdio::null();
  // Piped because start_failure_reason and the sandbox retry depend on what Chromium writes here.
  command.std_err = runtime::Stdio::piped();
  // With a group of its own, the watcher's kill_group reaches Chromium's helper processes without
  // touching the server.
  command.group = runtime::ProcessGroup::new_group;
  command.die_with_parent = true;
  auto pipe = CO_TRY(platform::spawn_with_pipes(std::move(command)));

  // Created here and not left to register_browser, because the failure path below reads it after
  // the link is gone.
  auto tail = make_stderr_tail();
  register_browser(session_id, std::move(pipe), tail);

  // A failing step returns from this lambda only, so the cleanup below still runs. Capturing by
  // reference holds because the call is awaited within this function's frame.
  auto attach = [&]() -> asio::awaitable<Result<>> {
    // Changes nothing in the browser; it shows that Chromium is up and answers on the pipe.
    CO_TRY_DISCARD(co_await cdp_call(session_id, "Browser.getVersion", json::object()));
    // Pages save only into the session's own folder, never the user's
    // Downloads; with no folder they save nothing.
    json downloads = {{"behavior", "deny"}};
    if (browser::make_browser_download_folder(session_id)) {
      downloads = {
          {"behavior", "allowAndName"},
          {"downloadPath", browser::automation::Automation::download_folder(session_id).string()},
          {"eventsEnabled", true}};
    }
    CO_TRY_DISCARD(
        co_await cdp_call(session_id, "Browser.setDownloadBehavior", std::move(downloads)));
    // The pages Chromium opened by itself are closed, so the session begins without tabs that no
    // one asked for.
    auto targets_or = co_await cdp_call(session_id, "Target.getTargets", json::object());
    auto targets = CO_TRY(std::move(targets_or));
    if (targets.is_object() && targets.contains("targetInfos") &&
        targets["targetInfos"].is_array()) {
      for (const auto& info : targets["targetInfos"]) {
        if (!info.is_object() || info.value("type", json()) != "page") continue;
        json target = info.contains("targetId") ? info["targetId"] : json(nullptr);
        if (target.is_string()) {
          auto& all = browser_links();
          std::lock_guard lock(all.mutex);
          auto it = all.links.find(session_id);
          // Noted before the close is sent, so the id is already in the set when events about that
          // close arrive. The lock ends with this block, ahead of the await.
          if (it != all.links.end()) it->second.closed_at_start.insert(target.get<std::string>());
        }
        json params = {{"targetId", target}};
        CO_TRY_DISCARD(co_await cdp_call(session_id, "Target.closeTarget", std::move(params)));
      }
    }
    json discover = {{"discover", true}};
    CO_TRY_DISCARD(co_await cdp_call(session_id, "Target.setDiscoverTargets", std::move(discover)));
    // New targets wait until they are told to run, which leaves time to set them up, and flatten
    // carries their sessions over this one pipe. Turned on after the closing above, so the startup
    // pages are not attached.
    json auto_attach = {{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}};
    CO_TRY_DISCARD(co_await cdp_call(session_id, "Target.setAutoAttach", std::move(auto_attach)));
    co_return Result<>{};
  };
  auto attached = co_await attach();
  if (attached) {
    auto& all = browser_links();
    std::lock_guard lock(all.mutex);
    // Looked up again because Chromium may have died during the attach and its link may be gone.
    auto it = all.links.find(session_id);
    if (it != all.links.end()) it->second.attached = true;
    co_return attached;
  }

  take_browser_link(session_id);  // dropped: the watcher ends Chromium
  // The reason is read once Chromium's stderr has ended, so that all it
  // wrote is in: a fixed pause missed the sandbox refusal of a Chromium
  // whose stderr was read late on a loaded machine, and the start was then
  // not retried without the sandbox.
  auto executor = co_await asio::this_coro::executor;
  // The wait is bounded because a surviving child process can hold stderr open after Chromium has
  // ended.
  const auto until = std::chrono::steady_clock::now() + headless_settings().stderr_wait;
  while (!stderr_tail_ended(*tail) && std::chrono::steady_clock::now() < until) {
    asio::steady_timer pause(executor, std::chrono::milliseconds(5));
    co_await pause.async_wait(asio::use_awaitable);
  }
  co_return std::unexpected("Chromium did not start: " +
                            start_failure_reason(stderr_tail_text(*tail), attached.error()));
}

asio::awaitable<Result<>> ensure_headless_browser(std::string session_id) {
  // A browser still attaching is waited for: a tab opened meanwhile would be
  // among the pages the attach closes.
  if (browser_attached(session_id)) co_return Result<>{};
  if (!is_browser_session_id(session_id))
    co_return std::unexpected(session_id + " is not a session id");
  // One lock serves all sessions, so starts run one after another. A second caller for the same
  // session waits here and then finds the browser attached in the check below.
  auto guard = co_await launch_lock().lock();
  if (browser_attached(session_id)) co_return Result<>{};
  auto executable_or = co_await headless_chromium_executable();
  auto executable = CO_TRY(std::move(executable_or));
  // Begins with the first launch that has an executable; later calls find reaper_started set.
  runtime::spawn_once(reaper_started, [] { return reap_idle_browsers(); });
  bool sandbox = !no_sandbox.load();
  auto started = co_await start_headless_chromium(session_id, executable, sandbox);
  // One retry at most, and only for a sandbox refusal of a sandboxed attempt; other failures go to
  // the caller unchanged.
  if (!started && sandbox && is_sandbox_failure(started.error())) {
    log_line("[headless] Chromium has no usable sandbox here; running it without one");
    no_sandbox = true;
    started = co_await start_headless_chromium(session_id, executable, false);
  }
  co_return started;
}

void reap_idle_browsers_once() {
  // An action running at the start of the cycle skips it.
  if (automation().active_sessions().any()) return;
  auto settings = headless_settings();
  auto now = headless_clock().now();
  // Both sides are in whole seconds, rounded down: with a limit of 60 s, 59.9 s without use counts
  // as 59 and the browser stays.
  auto idle_seconds = std::chrono::duration_cast<std::chrono::seconds>(settings.idle_limit);
  // Ids are copied out so that the closing below runs without the registry lock, which
  // take_browser_link needs itself.
  std::vector<std::string> idle;
  {
    auto& all = browser_links();
    std::lock_guard lock(all.mutex);
    for (const auto& [session, link] : all.links) {
      auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - link.last_used);
      if (elapsed >= idle_seconds) idle.push_back(session);
    }
  }
  for (const auto& session : idle) {
    // The tab the agent works on keeps its browser, and so does a running
    // recording: closing it would end the recording.
    const auto worked_on = automation().pinned_tab(session);
    // A pinned tab protects its browser only while it is still listed; a pin on a tab that has
    // gone does not.
    bool kept = false;
    if (worked_on) {
      for (const auto& tab : list_tabs(session)) kept = kept || tab.id == *worked_on;
    }
    // Asked again per session, since an action may have begun after the check at the top.
    if (kept || automation().session_is_active(session) || automation().recorded_frames(session))
      continue;
    log_line("[headless] closing Chromium for " + log_safe(session) + ", unused for " +
             sleep_text(settings.idle_limit) + "m");
    take_browser_link(session);
    detach_session_tabs(session);
  }
}

// Sleeps first, so nothing is closed right after the start. The period is read anew in each round,
// so a changed setting applies from the next sleep.
asio::awaitable<void> reap_idle_browsers() {
  for (;;) {
    co_await headless_clock().sleep_for(headless_settings().reaper_period);
    reap_idle_browsers_once();
  }
}

// SingletonLock is a symlink whose target reads host-pid. A missing lock, a target that is not
// valid UTF-8 or one without a dash leaves the folder as it is.
void clear_stale_profile_lock(const fs::path& folder) {
  std::error_code ec;
  fs::path target = fs::read_symlink(folder / "SingletonLock", ec);
  if (ec) return;
  std::string text = target.string();
  if (!is_valid_utf8(text)) return;
  // The last dash separates the two, as host names may contain dashes: "web-1-4242" gives host
  // "web-1" and pid "4242".
  auto dash = text.rfind('-');
  if (dash == std::string::npos) return;
  std::string host = text.substr(0, dash);
  std::string pid_text = text.substr(dash + 1);
  // Zeroed and filled to one byte less than its size, so the name is terminated even if
  // gethostname cuts it short.
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) name[0] = '\0';
  // For a lock from this host Chromium can check the pid itself, so the decision is left to it.
  if (host == name) return;

  bool clear = true;
  std::size_t at = 0;
  if (at < pid_text.size() && (pid_text[at] == '+' || pid_text[at] == '-')) ++at;
  bool digits =
      at < pid_text.size() && pid_text.find_first_not_of("0123456789", at) == std::string::npos;
  // A signed 32-bit number: leading zeros allowed, anything larger is no pid.
  long long pid = 0;
  bool fits = digits;
  for (std::size_t i = at; fits && i < pid_text.size(); ++i) {
    pid = pid * 10 + (pid_text[i] - '0');
    // Stopping at the first value beyond 2147483648 keeps pid from overflowing, however many
    // digits follow. That value itself passes, as its negative is a 32-bit number, but the range
    // test below turns it down.
    fits = pid <= static_cast<long long>(INT32_MAX) + 1;
  }
  if (at > 0 && pid_text[0] == '-') pid = -pid;
  if (fits && pid >= 1 && pid <= INT32_MAX &&
      shared::process_alive(static_cast<std::uint32_t>(pid))) {
    std::ifstream theirs("/proc/" + std::to_string(pid) + "/comm");
    std::ifstream ours("/proc/self/comm");
    std::string their_name, our_name;
    // A live pid keeps the lock if either name cannot be read or both are equal; a dead pid or a
    // different name leaves clear set.
    if (!theirs || !ours || !std::getline(theirs, their_name) || !std::getline(ours, our_name) ||
        their_name == our_name)
      clear = false;
  }
  if (!clear) return;
  log_line("[browser] clearing " + log_safe(host) + "'s profile lock in " +
           log_safe(folder.string()));
  for (const char* entry : {"SingletonLock", "SingletonSocket", "SingletonCookie"}) {
    // Removes the symlinks themselves, not what they point to. Errors are ignored, as an entry may
    // well be absent.
    fs::remove(folder / entry, ec);
  }
}

}  // namespace nolm::headless
