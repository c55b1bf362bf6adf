/*
 * Ties the embedded browser to the Qt application: it lends the browser the UI thread, tells it
 * where the page's view lies on the screen, and has the tab windows laid out again when the app's
 * window changes. The start installs the main-thread handle before the Chromium driver, and the
 * sweep timer last. The stop first raises a flag that makes every later post fail, then writes the
 * history and closes the Chromiums.
 */
#include "desktop/browser_windows.h"

#include <atomic>

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QMetaObject>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <QWidget>

#include "desktop/x11/tab_windows_x11.h"
#include "embedded_browser/chromium_sessions.h"
#include "embedded_browser/driver.h"
#include "embedded_browser/main_thread.h"
#include "embedded_browser/pane_commands.h"
#include "embedded_browser/settings.h"
#include "embedded_browser/sweep.h"
#include "embedded_browser/tab_store.h"
#include "embedded_browser/tab_windows.h"

namespace nolm::desktop {

namespace {

// Goes from false to true once, in stop_embedded_browser; atomic because post reads it on
// whichever thread calls.
std::atomic<bool> g_loop_ended{false};

class QtMainThread final : public embedded_browser::MainThread {
 public:
  Result<> post(std::function<void()> task) override {
    if (g_loop_ended) return std::unexpected(std::string("the app's event loop has ended"));
    auto* app = QCoreApplication::instance();
    if (!app) return std::unexpected(std::string("the app's event loop has ended"));
    // On the UI thread the task has finished when post returns; from another thread, success only
    // means that it is queued.
    if (QThread::currentThread() == app->thread()) {
      task();
      return {};
    }
    if (!QMetaObject::invokeMethod(app, std::move(task), Qt::QueuedConnection))
      return std::unexpected(std::string("the app's event loop refused the task"));
    return {};
  }
};

// The window's moves and resizes take the tab windows along.
class FollowWindow final : public QObject {
 public:
  using QObject::QObject;
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Move || event->type() == QEvent::Resize ||
        event->type() == QEvent::WindowStateChange)
      embedded_browser::apply_browser_layout();
    // The base filter returns false, so the window still gets the event.
    return QObject::eventFilter(watched, event);
  }
};

}  // namespace

void start_chromium_at_launch(QWidget* page_view) {
  embedded_browser::store_main_thread_handle(std::make_shared<QtMainThread>());
  embedded_browser::install_chromium_driver(embedded_browser::make_chromium_sessions());
  // The callbacks below outlive this call. A QPointer turns null when the widget is destroyed, so
  // they answer "no origin" or window 0 instead of reaching a dead view.
  QPointer<QWidget> view(page_view);
  embedded_browser::install_client_origin(
      [view]() -> std::optional<embedded_browser::ClientOrigin> {
        if (!view) return std::nullopt;
        // mapToGlobal answers in Qt's device-independent pixels, so the pixel ratio travels with
        // the origin.
        const QPoint origin = view->mapToGlobal(QPoint(0, 0));
        return embedded_browser::ClientOrigin{static_cast<double>(origin.x()),
                                              static_cast<double>(origin.y()),
                                              view->devicePixelRatioF()};
      });
  // On X11 the tab windows lie frameless above the app's window; under
  // Wayland they stay Chromium's own.
  if (QGuiApplication::platformName() == QLatin1String("xcb")) {
    embedded_browser::install_tab_windows(make_x11_tab_windows([view]() -> std::uint64_t {
      return view && view->window() ? static_cast<std::uint64_t>(view->window()->winId()) : 0;
    }));
  }
  if (page_view && page_view->window())
    page_view->window()->installEventFilter(new FollowWindow(page_view->window()));
  auto* sweep = new QTimer(QCoreApplication::instance());
  QObject::connect(sweep, &QTimer::timeout, [] { embedded_browser::sweep_idle_tabs(); });
  // QTimer::start takes milliseconds, so the count of sweep_period has to be in them.
  sweep->start(static_cast<int>(embedded_browser::embedded_settings().sweep_period.count()));
}

void stop_embedded_browser() {
  // Raised before the closing starts: a task queued from now on would wait for a loop that has
  // ended.
  g_loop_ended = true;
  embedded_browser::tab_store().flush_history();
  embedded_browser::close_all_chromium();
  embedded_browser::install_tab_windows(nullptr);
}

}  // namespace nolm::desktop
