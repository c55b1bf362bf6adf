#include "desktop/app.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>

#include <nlohmann/json.hpp>

#include <QApplication>
#include <QFile>
#include <QKeySequence>
#include <QShortcut>
#include <QThread>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineView>

#include "analytics/capture/capture_event.h"
#include "analytics/feature_usage.h"
#include "analytics/panic_report.h"
#include "apps_catalogue/cli_install.h"
#include "base/log.h"
#include "desktop/browser_windows.h"
#include "desktop/commands/desktop_table.h"
#include "desktop/icons/app_icons.h"
#include "desktop/idle_x11.h"
#include "desktop/notify.h"
#include "desktop/page_bridge.h"
#include "desktop/pickers.h"
#include "desktop/rules/rules.h"
#include "desktop/schemes.h"
#include "desktop/shell.h"
#include "desktop/single_instance.h"
#include "desktop/window.h"
#include "dictation_recorder/recorder.h"
#include "dispatch/menu_events.h"
#include "events/event_delivery.h"
#include "events/event_sink.h"
#include "orchestration/remote_request.h"
#include "orchestration/server_requests.h"
#include "remote_access/remote_access.h"
#include "runtime/runtime.h"
#include "server_registry/registry.h"
#include "server_registry/start.h"
#include "session_actions/window_state.h"
#include "store/data_dir.h"
#include "store/durable_write.h"
#include "transcription/devices.h"
#include "transcription/recordings.h"

// QtCore's own (exported, not in its headers): the clean-ups the
// application object runs as it goes, the web engine's shut-down among them.
void qt_call_post_routines();

namespace nolm::desktop {

namespace fs = std::filesystem;

namespace {

// The page's side of the channel: the shell object as a promise, before any
// script of the page runs.
constexpr const char* kBoot =
    "window.__nolmShell = new Promise(function (resolve) {"
    "  new QWebChannel(qt.webChannelTransport, function (channel) { "
    "window.__nolmChannel = channel; resolve(channel.objects.shell); });"
    "});";

void add_script(QWebEngineProfile* profile, const QString& name, const QString& source) {
  QWebEngineScript script;
  script.setName(name);
  script.setSourceCode(source);
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(false);
  profile->scripts()->insert(script);
}

// The window as the command table sees it; calls from the runtime's threads
// are carried to the UI thread.
class TableWindow : public desktop_commands::DesktopWindow {
 public:
  TableWindow(Window* window, Shell* shell, SharedScope* scope, Notifier* notifier)
      : window_(window), shell_(shell), scope_(scope), notifier_(notifier) {}
  void set_urgent(bool urgent) override {
    if (urgent) QApplication::alert(window_);
  }
  // Sync commands run on the UI thread, the only caller.
  std::optional<double> idle_seconds() override { return x_idle_seconds(); }
  bool has_focus() override {
    bool focused = false;
    QMetaObject::invokeMethod(
        window_, [this] { return window_->isActiveWindow(); }, Qt::BlockingQueuedConnection,
        &focused);
    return focused;
  }
  void raise() override {
    QMetaObject::invokeMethod(
        window_, [this] { bring_up(window_); }, Qt::QueuedConnection);
  }
  void allow_asset(std::string path) override {
    std::lock_guard lock(scope_->lock);
    scope_->scope.files.emplace_back(std::move(path));
  }
  void emit(std::string event, std::string payload) override {
    shell_->post_event(std::move(event), std::move(payload));
  }
  void exit_app(int code) override {
    QMetaObject::invokeMethod(
        window_, [this, code] { window_->exit_app(code); }, Qt::QueuedConnection);
  }
  void notify(std::string session_id, std::string title, std::string body) override {
    QMetaObject::invokeMethod(
        notifier_,
        [this, session_id = std::move(session_id), title = std::move(title),
         body = std::move(body)] { notifier_->show_desktop_notification(session_id, title, body); },
        Qt::QueuedConnection);
  }
  void pick_paths(std::optional<std::string> title, bool directory, bool multiple,
                  std::function<void(std::optional<std::vector<std::string>>)> done) override {
    QMetaObject::invokeMethod(
        window_,
        [this, title = std::move(title), directory, multiple, done = std::move(done)] {
          desktop::pick_paths(window_, title, directory, multiple, done);
        },
        Qt::QueuedConnection);
  }
  void paste_attachments(
      std::string paste_dir,
      std::function<void(std::expected<std::vector<std::string>, std::string>)> done) override {
    // The clipboard is the UI thread's.
    QMetaObject::invokeMethod(
        window_,
        [paste_dir = std::move(paste_dir), done = std::move(done)] {
          done(paste_from_clipboard(paste_dir));
        },
        Qt::QueuedConnection);
  }

 private:
  Window* window_;
  Shell* shell_;
  SharedScope* scope_;
  Notifier* notifier_;
};

// Ctrl+Q comes as the menu's "quit".
class Menu : public dispatch::DesktopApp {
 public:
  Menu(Window* window, Shell* shell) : window_(window), shell_(shell) {}
  Result<> emit(std::string_view event, std::string_view payload) override {
    shell_->post_event(std::string(event), std::string(payload));
    return {};
  }
  // Called on the UI thread by the shortcut.
  void request_quit() override { window_->request_quit(); }

 private:
  Window* window_;
  Shell* shell_;
};

// What stops the window from opening on this machine's display, when
// something does. Only X is tried: under another platform Qt speaks. The
// connection that tried it is left in `held`.
std::optional<std::string> missing_display(std::shared_ptr<void>& held) {
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  if (platform && *platform && std::string_view(platform) != "xcb") return std::nullopt;
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if (wayland && *wayland && !(platform && *platform)) return std::nullopt;
  const std::string hint = "; without one, `nolm-app --serve` runs the server alone";
  if (!display || !*display) return "there is no display to open the window on" + hint;
  held = open_x_display();
  if (!held) return "could not connect to display " + log_safe(display) + hint;
  return std::nullopt;
}

// The web engine ends the process when root starts it with its sandbox
// on, which needs an unprivileged user: as root it runs without one. Set
// before the engine starts, which reads it once.
bool engine_sandbox_off_for_root() {
  if (::geteuid() != 0 || std::getenv("QTWEBENGINE_DISABLE_SANDBOX")) return false;
  ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
  return true;
}

// The start-up hook: once the window exists, before its event loop runs.
// Every task it starts runs on its own; none reports back here.
void setup_app(Window& window) {
  // The embedded browser first, then the start's own tasks, then the
  // dictation's sleep watch and this machine's server.
  start_chromium_at_launch(window.view());
  apps::install_cli_in_background();
  runtime::Runtime::global().spawn(transcription::clean_old_recordings());
  // Dictation's managed state, and the suspend watch that cuts a dictation
  // short when the machine sleeps.
  static auto* dictation = new transcription::TranscriptionState();
  transcription::install_transcription_state(dictation);
  transcription::watch_sleep(*dictation);
  // The sessions live in this machine's server, which the registry starts
  // now and at login and keeps running after the window closes.
  servers::StartOptions options;
  options.release_refresh = true;
  options.cloud_period = std::chrono::seconds(30);
  runtime::Runtime::global().spawn(
      servers::keep_local_server(events::EventSink::global(), std::move(options)));
  // Network changes and wakes nudge the reachability check that the
  // servers' connections wait on.
  remote_access::start_network_watch(events::EventSink::global());
  // The window's own events (app_started, the star, the render reports) are
  // sent from this process; the sessions' come from its server.
  analytics::install_analytics_sender();
  analytics::track_event("app_started", nlohmann::json::object());
  analytics::track_active_day();
}

}  // namespace

int build_app(int argc, char** argv) {
  // Qt would abort with its own advice to reinstall.
  std::shared_ptr<void> display_check;
  if (auto missing = missing_display(display_check)) {
    log_line("nolm-app: " + *missing);
    return 1;
  }
  const bool sandbox_off = engine_sandbox_off_for_root();
  auto data_dir = runtime::block_on(store::ensure_data_dir());
  if (!data_dir) {
    log_line("nolm-app: " + log_safe(data_dir.error()));
    return 1;
  }
  // As soon as there is a folder to write it to: a crash of the window's
  // process is reported by the server's next start, as its own are.
  if (auto hooked = analytics::install_panic_hook(*data_dir); !hooked)
    log_line("[panic err] " + log_safe(hooked.error()));
  static SharedScope scope;
  if (const char* home = std::getenv("HOME")) scope.scope.home = home;
  // The folders the page reads recordings and attachments from exist from
  // the start, private as the rest of the data directory.
  if (const char* nolm_home = std::getenv("NOLM_HOME"); nolm_home && *nolm_home) {
    for (const char* sub : {"browser/recordings", "attachments"})
      (void)store::create_private_dirs(fs::path(nolm_home) / sub);
    scope.scope.data_dir = fs::path(nolm_home);
  }

  register_schemes();
  QApplication app(argc, argv);
  display_check.reset();  // Qt's own connection is open
  QApplication::setApplicationName("Nolm");
  QApplication::setDesktopFileName("nolm");
  install_app_icons();
  // A second start raises the first window: two would share neither the
  // web engine's storage nor one overlay.
  auto instance = claim_instance(*data_dir, QApplication::arguments().mid(1));
  if (!instance || !*instance) {
    if (!instance) log_line("nolm-app: " + log_safe(instance.error()));
    // The runtime's threads run: no static destructors.
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(instance ? 0 : 1);
  }
  if (sandbox_off) log_line("[desktop] running as root: the web engine runs without its sandbox");

  if (const char* debugging = std::getenv("QTWEBENGINE_REMOTE_DEBUGGING")) {
    if (auto port = debugging_port(debugging))
      log_line("[desktop] remote debugging on 127.0.0.1:" + *port +
               ": anyone on this machine can drive this window");
  }

  Window window(*data_dir);
  // An update's install saves the window before it starts the new program;
  // the updater runs on the runtime's threads, the window is the UI thread's.
  // The wait is bounded: once the event loop has ended nothing would run it.
  session_actions::install_window_state_saver([&window](unsigned) -> Result<> {
    if (QThread::currentThread() == window.thread()) return window.write_geometry();
    auto saved = std::make_shared<std::promise<Result<>>>();
    auto answer = saved->get_future();
    QMetaObject::invokeMethod(
        &window, [&window, saved] { saved->set_value(window.write_geometry()); },
        Qt::QueuedConnection);
    if (answer.wait_for(std::chrono::seconds(5)) != std::future_status::ready)
      return std::unexpected(std::string("the window did not answer"));
    return answer.get();
  });
  (*instance)->on_later_start([&window](const QStringList&) { bring_up(&window); });
  auto* profile = window.view()->page()->profile();
  install_schemes(profile, &scope);
  QFile channel_js(":/qtwebchannel/qwebchannel.js");
  if (channel_js.open(QIODevice::ReadOnly))
    add_script(profile, "qwebchannel", QString::fromUtf8(channel_js.readAll()));
  add_script(profile, "nolm-shell", kBoot);

  // The page's preferences and held messages live in the data directory;
  // its script comes after the channel's, before any of the page's own.
  auto* page_store = new PageBridge(*data_dir / "page-storage.json", profile, &window);

  auto* shell = new Shell(&window);
  QWebChannel channel;
  channel.registerObject("shell", shell);
  channel.registerObject("pageStore", page_store);
  window.view()->page()->setWebChannel(&channel);

  // A drop's paths go to the page, which copies them into the uploads as it
  // does picked files: the page itself only learns the files' names.
  QObject::connect(
      &window, &Window::files_dropped, shell, [shell](const QStringList& paths, QPointF at) {
        nlohmann::json list = nlohmann::json::array();
        for (const QString& path : paths) list.push_back(path.toStdString());
        shell->post_event(
            "drag_drop",
            nlohmann::json{{"paths", list}, {"position", {{"x", at.x()}, {"y", at.y()}}}}.dump(
                -1, ' ', false, nlohmann::json::error_handler_t::replace));
      });
  auto* notifier = new Notifier(&window, shell);
  static TableWindow* table_window = new TableWindow(&window, shell, &scope, notifier);
  desktop_commands::install_desktop_window(table_window);
  // This process's own events (the servers' table, this machine's server's
  // events as "server_event") go to the page.
  events::deliver_global_events_to([shell](std::string_view event, const nlohmann::json& payload) {
    shell->post_event(std::string(event),
                      payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  });
  events::deliver_global_texts_to([shell](std::string_view event, const std::string& payload) {
    shell->post_event(std::string(event), payload);
  });
  servers::install_window_calls(&desktop_commands::answer_window_call);
  servers::install_dictation_calls(&desktop_commands::answer_dictation_call);
  servers::install_request_calls({.answer = &orchestration::answer_left_requests,
                                  .remote_line = &orchestration::remote_request_line});
  setup_app(window);

  auto* quit = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q), &window);
  static Menu* menu = new Menu(&window, shell);
  QObject::connect(quit, &QShortcut::activated, &window,
                   [] { dispatch::handle_menu_event(*menu, "quit"); });

  window.restore_geometry();
  window.show();
  window.view()->load(QUrl("nolm-app://app/"));
  int status = app.exec();
  session_actions::install_window_state_saver(nullptr);
  stop_embedded_browser();
  // A change the page made just before quitting (a message held for a
  // sleeping machine) is written now, not after the save's delay.
  page_store->flush();
  window.close_page();
  qt_call_post_routines();
  // Speakers muted for a dictation come back before the process ends.
  transcription::restore_output_mute();
  // The runtime's threads end before the statics go.
  runtime::Runtime::global().stop();
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(status);
}

}  // namespace nolm::desktop
