// A session's Chromium as a process: its command line and profile, its
// start over the DevTools pipe, new windows handed to it, its end, and the
// close of them all at exit.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "browser_folders/session_folders.h"
#include "embedded_browser/automation.h"
#include "embedded_browser/chromium_sessions.h"
#include "embedded_browser/chromium_sessions_internal.h"
#include "embedded_browser/pane_commands.h"
#include "embedded_browser/registry.h"
#include "embedded_browser/runtime_status.h"
#include "embedded_browser/session_browser.h"
#include "embedded_browser/settings.h"
#include "headless/cdp.h"
#include "headless/launch.h"
#include "platform/chromium_pipe.h"
#include "runtime/child_process.h"
#include "store/data_dir.h"
#include "store/utilities.h"

namespace nolm::embedded_browser {

namespace chromium_detail {

namespace {

namespace fs = std::filesystem;

// about:blank opens a tabbed page with --app; an empty page does not.
std::string window_url(const std::string& url) {
  return url.empty() || url == "about:blank" ? std::string(kBlankWindowPage) : url;
}

struct Extra {
  std::mutex lock;
  std::vector<std::string> switches;
};
Extra& extra_switches() {
  static auto* e = new Extra();
  return *e;
}

std::vector<std::string> base_arguments(const std::string& profile, const std::string& url, int x,
                                        int y, int width, int height) {
  std::vector<std::string> args = {
      "--user-data-dir=" + profile,
      "--app=" + url,
      "--no-first-run",
      "--no-default-browser-check",
      "--window-position=" + std::to_string(x) + "," + std::to_string(y),
      "--window-size=" + std::to_string(width) + "," + std::to_string(height),
      "--password-store=basic",
      // The app alone says which tabs render (parked ones do, iconic ones
      // do not). Chromium's own guess from the X visibility events goes
      // stale on a withdrawn window: one covered by the next tab's window
      // just before it was parked stayed hidden, and a tab an agent drives
      // must render even where the user's other windows cover the app.
      "--disable-backgrounding-occluded-windows",
  };
  for (const char* flag : platform::kQuietChromiumFlags) args.emplace_back(flag);
  const char* session_type = std::getenv("XDG_SESSION_TYPE");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if (!(session_type && std::string_view(session_type) == "wayland") && !(wayland && *wayland))
    args.push_back("--ozone-platform=x11");
  if (::geteuid() == 0) {
    // Chromium refuses its sandbox to root; anyone else keeps it.
    static std::once_flag told;
    std::call_once(told,
                   [] { log_line("[browser] running Chromium without its sandbox as root"); });
    args.push_back("--no-sandbox");
    args.push_back("--test-type");
  }
  std::lock_guard guard(extra_switches().lock);
  for (const auto& s : extra_switches().switches) args.push_back(s);
  return args;
}

struct Bounds {
  int x = 100, y = 100, width = 1024, height = 768;
};

Bounds pane_bounds() {
  const PaneLayout layout = pane_layout();
  Bounds b;
  if (layout.width >= 1 && layout.height >= 1) {
    b.x = static_cast<int>(layout.x);
    b.y = static_cast<int>(layout.y);
    b.width = static_cast<int>(layout.width);
    b.height = static_cast<int>(layout.height);
  }
  return b;
}

fs::path profile_of(const std::string& session_id) { return store::browser_dir() / session_id; }

}  // namespace

void hand_off(const std::shared_ptr<SessionChromium>& chromium, const std::string& url,
              std::int32_t tab, bool activate) {
  const std::string opened = window_url(url);
  {
    std::lock_guard guard(chromium->lock);
    chromium->pending.push_back(
        PendingWindow{opened, tab, activate, Clock::now() + embedded_settings().handoff_wait});
  }
  const Bounds b = pane_bounds();
  std::vector<std::string> argv = {embedded_settings().executable};
  for (auto& a : base_arguments(profile_of(chromium->session_id).string(), opened, b.x, b.y,
                                b.width, b.height))
    argv.push_back(std::move(a));
  // The running browser takes the window; this process ends at once.
  std::thread([argv = std::move(argv)]() mutable {
    (void)runtime::run_capture(std::move(argv), runtime::Environment::current(), {},
                               std::chrono::seconds(30));
  }).detach();
}

namespace {

void on_chromium_gone(const std::shared_ptr<SessionChromium>& chromium) {
  chromium->gone = true;
  std::vector<std::int32_t> tabs;
  std::map<std::int32_t, Callback> callbacks;
  {
    std::lock_guard guard(chromium->lock);
    for (const auto& [id, link] : chromium->links) tabs.push_back(link.tab);
    chromium->links.clear();
    callbacks.swap(chromium->callbacks);
  }
  chromium->queue->close();
  {
    auto& s = sessions();
    std::lock_guard guard(s.lock);
    if (auto it = s.running.find(chromium->session_id);
        it != s.running.end() && it->second == chromium)
      s.running.erase(it);
  }
  for (auto& [id, done] : callbacks) done(std::unexpected(std::string("Chromium exited")));
  for (auto tab : tabs) forget_tab(*chromium, tab);
}

// The first window's page runs before the connection can set where pages
// save, so the profile itself says it: the session's own folder, no prompt,
// and with no folder, no downloads at all.
Result<> keep_downloads_in_folder(const fs::path& profile, const std::string& session_id) {
  const fs::path defaults = profile / "Default";
  std::error_code ec;
  fs::create_directories(defaults, ec);
  ::chmod(defaults.c_str(), 0700);
  const fs::path file = defaults / "Preferences";
  std::ifstream in(file, std::ios::binary);
  json prefs = json::parse(std::string(std::istreambuf_iterator<char>(in), {}), nullptr, false);
  if (!prefs.is_object()) prefs = json::object();
  json& download = prefs["download"];
  if (!download.is_object()) download = json::object();
  if (browser::make_browser_download_folder(session_id)) {
    const std::string folder = automation().download_folder(session_id).string();
    download["default_directory"] = folder;
    download["prompt_for_download"] = false;
    download["directory_upgrade"] = true;
    prefs["savefile"]["default_directory"] = folder;
    prefs.erase("download_restrictions");
  } else {
    prefs["download_restrictions"] = 3;
  }
  if (auto written = store::write_atomic_sync(file, prefs.dump()); !written)
    return std::unexpected("could not write " + file.string() + ": " + written.error());
  return {};
}

}  // namespace

Result<> start_chromium(const std::string& session_id, const std::string& url, std::int32_t tab,
                        bool activate) {
  const auto settings = embedded_settings();
  if (::access(settings.executable.c_str(), X_OK) != 0)
    return std::unexpected(embedded_runtime_status_text(ChromiumStatus{}));
  const fs::path profile = profile_of(session_id);
  if (std::error_code ec = browser::make_private_browser_folder(profile))
    return std::unexpected("could not create " + profile.string() + ": " + ec.message());
  ::chmod(profile.c_str(), 0700);
  headless::clear_stale_profile_lock(profile);
  cancel_profile_removal(session_id);
  if (auto kept = keep_downloads_in_folder(profile, session_id); !kept)
    return std::unexpected(kept.error());

  auto chromium = std::make_shared<SessionChromium>();
  chromium->session_id = session_id;
  const std::string opened = window_url(url);
  chromium->pending.push_back(
      PendingWindow{opened, tab, activate, Clock::now() + settings.handoff_wait});

  const Bounds b = pane_bounds();
  platform::ChromiumCommand command;
  command.program = settings.executable;
  command.args = base_arguments(profile.string(), opened, b.x, b.y, b.width, b.height);
  command.std_in = runtime::Stdio::null();
  command.std_out = runtime::Stdio::null();
  command.std_err = runtime::Stdio::null();
  command.group = runtime::ProcessGroup::new_group;
  command.die_with_parent = true;
  auto pipe = platform::spawn_with_pipes(std::move(command));
  if (!pipe) {
    log_line("[browser] Chromium for " + log_safe(session_id) +
             " could not start: " + log_safe(pipe.error()));
    return std::unexpected(embedded_runtime_status_text(ChromiumStatus{.ready = true}));
  }
  chromium->pid = pipe->process.pid();
  chromium->process = std::make_shared<runtime::ChildProcess>(std::move(pipe->process));
  {
    auto& s = sessions();
    std::lock_guard guard(s.lock);
    s.running[session_id] = chromium;
  }
  std::thread(headless::run_writer, chromium->queue, std::move(pipe->writer)).detach();
  std::thread([chromium, reader = std::move(pipe->reader)]() mutable {
    headless::read_pipe_messages(
        std::move(reader), std::size_t{512} << 20,
        [&](const json& message) { route(chromium, message); },
        [&] {
          log_line("[browser] Chromium for " + log_safe(chromium->session_id) +
                   " sent a message over the size limit; closing it");
        });
    on_chromium_gone(chromium);
  }).detach();

  // Each set-up call must be answered with an object: a null, an error or
  // bytes that are no answer leave no tab, so the start fails, and says why.
  auto set_up = [&](const char* method, json params) -> std::optional<std::string> {
    auto answer =
        chromium->call_and_wait(method, std::move(params), std::nullopt, settings.setup_wait);
    if (!answer)
      return std::string(method) + " got no answer in " +
             std::to_string(
                 std::chrono::duration_cast<std::chrono::seconds>(settings.setup_wait).count()) +
             " s";
    if (!*answer) return std::string(method) + " failed: " + answer->error();
    if (!(*answer)->is_object())
      return std::string(method) + " was answered with " + (*answer)->dump();
    return std::nullopt;
  };
  auto failed = [&](const std::string& cause) {
    log_line("[browser] Chromium for " + log_safe(session_id) +
             " could not start: " + log_safe(cause));
    chromium->queue->close();
  };
  if (auto cause = set_up("Browser.getVersion", json::object())) {
    // A profile held by another Chromium: it took the window and left.
    std::optional<runtime::ExitStatus> status;
    for (int i = 0; i < 100 && !status; ++i) {
      auto waited = chromium->process->try_wait();
      if (waited && *waited)
        status = *waited;
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (status && status->code == 0) {
      chromium->queue->close();
      return std::unexpected(std::string(kProfileInUse));
    }
    failed(*cause);
    return std::unexpected(embedded_runtime_status_text(ChromiumStatus{.ready = true}));
  }
  // Pages save only into the session's own folder, never the user's
  // Downloads; with no folder they save nothing.
  json downloads = {{"behavior", "deny"}};
  if (browser::make_browser_download_folder(session_id)) {
    downloads = {{"behavior", "allowAndName"},
                 {"downloadPath", automation().download_folder(session_id).string()},
                 {"eventsEnabled", true}};
  }
  if (auto cause = set_up("Browser.setDownloadBehavior", downloads)) {
    failed(*cause);
    return std::unexpected(embedded_runtime_status_text(ChromiumStatus{.ready = true}));
  }
  chromium->call("Target.setDiscoverTargets", {{"discover", true}}, std::nullopt, nullptr);
  chromium->call("Target.setAutoAttach",
                 {{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}},
                 std::nullopt, nullptr);
  return {};
}

}  // namespace chromium_detail

void set_extra_chromium_switches(std::vector<std::string> switches) {
  auto& extra = chromium_detail::extra_switches();
  std::lock_guard guard(extra.lock);
  extra.switches = std::move(switches);
}

std::vector<std::string> chromium_arguments(const std::string& profile, const std::string& url,
                                            int x, int y, int width, int height) {
  return chromium_detail::base_arguments(profile, url, x, y, width, height);
}

void close_all_chromium() {
  using chromium_detail::Clock;
  std::vector<std::shared_ptr<chromium_detail::SessionChromium>> all;
  {
    auto& s = chromium_detail::sessions();
    std::lock_guard guard(s.lock);
    for (auto& [id, chromium] : s.running) all.push_back(chromium);
  }
  const auto wait = embedded_settings().close_wait;
  // A kill loses what Chromium has not written yet (a fresh cookie):
  // Browser.close first.
  for (auto& chromium : all)
    chromium->call("Browser.close", nlohmann::json::object(), std::nullopt, nullptr);
  const auto until = Clock::now() + wait;
  for (auto& chromium : all) {
    while (Clock::now() < until) {
      auto waited = chromium->process->try_wait();
      if (!waited || *waited) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    auto waited = chromium->process->try_wait();
    if (waited && !*waited) (void)chromium->process->kill_group();
  }
}

}  // namespace nolm::embedded_browser
