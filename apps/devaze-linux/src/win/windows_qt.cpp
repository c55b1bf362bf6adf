/*
 * Connects the model to the desktop: the constructor fills the model's shell with callbacks that
 * open, move, show and close the overlay's Qt windows and reach the clipboard, the focus and the
 * screen. The window pointers are the shared state; a null one means that window is closed, and
 * the callbacks test for it before use. Moves are queued to the application's event loop, while
 * opening and closing act at once. The callbacks hold a plain pointer to this object, so the
 * destructor takes them out of the model before it deletes the windows.
 */
#include "win/windows_qt.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QInputMethod>
#include <QMimeData>
#include <QScreen>
#include <QWindow>

#include <algorithm>
#include <cmath>

#include "capture/capture_qt.h"
#include "draft/image_size_qt.h"
#include "win/x11.h"

namespace nolm::devaze {

ScreenInfo current_screen() {
  ScreenInfo info;
  QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen) {
    // The scale stays 1 here, so the root window's pixels are taken as points when a window is
    // centred on it.
    info.root = x11_root_area();
    return info;
  }
  QRect g = screen->geometry();
  info.display = PointRect{float(g.x()), float(g.y()), float(g.width()), float(g.height())};
  info.scale = float(screen->devicePixelRatio());
  // Written as a negation so that NaN, which fails the comparison, also becomes 1.
  if (!(info.scale >= 1)) info.scale = 1;
  info.work_area = x11_work_area();
  return info;
}

namespace {

enum class Focus { takes, never };

// Frames one of the overlay's own windows (on top, no frame or shadow, our
// title), puts it at `at` and shows it; its native handle, or 0 when the
// window system gave it none (the window stays, only unstyled).
NativeWindow show_own_window(view::ViewWindow* w, PointRect at, Focus focus, bool translucent) {
  Qt::WindowFlags flags =
      Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::NoDropShadowWindowHint;
  if (focus == Focus::never) {
    flags |= Qt::WindowDoesNotAcceptFocus;
    // Showing a window would normally activate it; this keeps the keyboard with the program that
    // has it, and the flag above refuses focus later on.
    w->setAttribute(Qt::WA_ShowWithoutActivating);
    w->setFocusPolicy(Qt::NoFocus);
  }
  w->setWindowFlags(flags);
  // Set before show(), because the native window is created there and its transparency has to be
  // known by then.
  if (translucent) w->setAttribute(Qt::WA_TranslucentBackground);
  w->setWindowTitle("nolm-devaze");
  // Sizes are rounded and then raised to at least 1, so a width of 0.3 becomes 1 rather than an
  // empty window.
  w->setGeometry(int(std::lround(at.x)), int(std::lround(at.y)),
                 std::max(1, int(std::lround(at.w))), std::max(1, int(std::lround(at.h))));
  w->show();
  // Tested first because winId() would itself create a native window if there were none.
  if (!w->windowHandle()) return 0;
  return NativeWindow(w->winId());
}

}  // namespace

void set_click_through(QWidget* window, bool on) {
  if (!window || !window->windowHandle()) return;
  QWindow* handle = window->windowHandle();
  if (handle->flags().testFlag(Qt::WindowTransparentForInput) == on) return;
  // Changed on the QWindow and not through QWidget::setWindowFlags, which would hide the shown
  // window. The test above avoids touching the window when nothing changes.
  handle->setFlag(Qt::WindowTransparentForInput, on);
}

DevazeWindows::DevazeWindows(Devaze& model, std::function<void(Sound)> play) : model_(model) {
  Shell& shell = model_.shell;
  shell.screen = current_screen;
  shell.open = [this](OwnWindow which, PointRect at) { return open(which, at); };
  shell.close = [this](OwnWindow which) { close(which); };
  shell.place = [this, alive = std::weak_ptr<bool>(alive_)](OwnWindow which, PointRect at) {
    auto* app = QCoreApplication::instance();
    // Queued, so the move runs from the event loop and not inside the caller. The window is looked
    // up when the move runs: one closed by then is skipped, and one reopened by then receives the
    // move.
    QMetaObject::invokeMethod(
        app,
        [this, alive, which, at] {
          // The weak pointer expires together with this object, so a move still queued after its
          // destruction does not touch the members.
          if (!alive.lock()) return;
          QWidget* w = which == OwnWindow::Pill ? pill_ : panel_;
          if (!w) return;  // closed meanwhile: dropped
          w->setGeometry(int(std::lround(at.x)), int(std::lround(at.y)),
                         std::max(1, int(std::lround(at.w))), std::max(1, int(std::lround(at.h))));
        },
        Qt::QueuedConnection);
  };
  shell.foreground = [] { return NativeWindow(x11_foreground()); };
  shell.take_foreground = [this](NativeWindow target) {
    // Read before any focus change, so that the caller can hand the foreground back to this window
    // afterwards.
    NativeWindow previous = x11_foreground();
    // The panel and the capture window are raised and activated through Qt; any other target is
    // given the focus through X11.
    if (panel_ && target == NativeWindow(panel_->winId())) {
      panel_->raise();
      panel_->activateWindow();
    } else if (capture_ && target == NativeWindow(capture_->winId())) {
      capture_->raise();
      capture_->activateWindow();
    } else {
      x11_give_focus(target);
    }
    return previous;
  };
  shell.foreground_is_app = [] { return x11_foreground_is_app(); };
  shell.play = std::move(play);
  shell.read_clipboard = []() -> std::optional<std::string> {
    const QMimeData* data = QGuiApplication::clipboard()->mimeData(QClipboard::Clipboard);
    // A clipboard holding only a picture, for example, gives none rather than an empty string.
    if (!data || !data->hasText()) return std::nullopt;
    return data->text().toStdString();
  };
  shell.write_clipboard = [](const std::string& text) {
    QGuiApplication::clipboard()->setText(QString::fromStdString(text), QClipboard::Clipboard);
  };
  // Makes the input method ask its questions again, which ViewWindow::inputMethodQuery answers
  // with the current state.
  shell.input_method_changed = [] { QGuiApplication::inputMethod()->update(Qt::ImQueryAll); };
  shell.set_shown = [this](OwnWindow which, bool shown) {
    QWidget* w = which == OwnWindow::Pill ? pill_ : panel_;
    if (!w) return;
    if (!shown) {
      w->hide();
      return;
    }
    // Back without the keyboard: the window that has it keeps it.
    const bool quiet = w->testAttribute(Qt::WA_ShowWithoutActivating);
    // Set only around show() and then put back: the panel is normally allowed to activate, but
    // must not do so when it merely reappears.
    w->setAttribute(Qt::WA_ShowWithoutActivating, true);
    w->show();
    w->setAttribute(Qt::WA_ShowWithoutActivating, quiet);
  };
  shell.raise = [this](OwnWindow which) {
    QWidget* w = which == OwnWindow::Pill ? pill_ : panel_;
    if (w) w->raise();
  };
  shell.grab = grab_screen;
  shell.render_image = to_render_image;
  shell.open_capture = [this](PointRect at) { return open_capture(at); };
  shell.close_capture = [this] {
    if (!capture_) return;  // "window not found"
    capture_->hide();
    // Deletion waits for the event loop, so closing from one of the window's own handlers does not
    // destroy it while that handler runs. The pointer is cleared at once, so later calls see it as
    // closed.
    capture_->deleteLater();
    capture_ = nullptr;
  };
  shell.open_flight = [this](std::shared_ptr<const view::Image> image, PointRect at) {
    return open_flight(std::move(image), at);
  };
  shell.place_flight = [this, alive = std::weak_ptr<bool>(alive_)](uint64_t id, PixelRect at) {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [this, alive, id, at] {
          if (!alive.lock()) return;
          auto found = flights_.find(id);
          // A move queued before close_flight finds no entry and is dropped.
          if (found == flights_.end()) return;
          // Qt places windows in points; the flight moves in device pixels.
          QWidget* w = found->second;
          // At a ratio of 1.5, a flight at pixel 300 is placed at point 200.
          const qreal ratio = w->devicePixelRatioF() > 0 ? w->devicePixelRatioF() : 1;
          w->setGeometry(int(std::lround(at.x / ratio)), int(std::lround(at.y / ratio)),
                         std::max(1, int(std::lround(at.w / ratio))),
                         std::max(1, int(std::lround(at.h / ratio))));
        },
        Qt::QueuedConnection);
  };
  shell.close_flight = [this](uint64_t id) {
    auto found = flights_.find(id);
    if (found == flights_.end()) return;
    found->second->hide();
    found->second->deleteLater();
    flights_.erase(found);
  };
  shell.open_ink = [this](PointRect at, bool live) { return open_ink(at, live); };
  shell.close_ink = [this] {
    if (!ink_) return;  // "window not found"
    ink_->hide();
    ink_->deleteLater();
    ink_ = nullptr;
  };
  shell.ink_click_through = [this](bool on) { set_click_through(ink_, on); };
  shell.ink_shown = [this](bool shown) {
    if (!ink_) return;
    if (shown) {
      ink_->show();
    } else {
      ink_->hide();
    }
  };
  shell.shift_alone_now = [] { return x11_shift_alone_now(); };
  shell.animations_off = [] { return x11_animations_off(); };
  model_.draft.read_image_size = read_image_size_qt;
  model_.capture_files.encoders = qt_capture_encoders();
  // Each open window is told to render again, whichever part of the model changed. Flights are not
  // told.
  model_.host.notify = [this] {
    if (pill_) pill_->notify();
    if (panel_) panel_->notify();
    if (capture_) capture_->notify();
    if (ink_) ink_->notify();
  };
}

std::optional<NativeWindow> DevazeWindows::open_capture(PointRect at) {
  // A second call returns the window already open, and its `at` is ignored.
  if (capture_) return NativeWindow(capture_->winId());
  // Reset before the window is built, so that nothing from an earlier capture carries over.
  capture_view_ = CaptureView{};
  auto* w = new view::ViewWindow(CaptureOverlay{model_, capture_view_});
  const NativeWindow native = show_own_window(w, at, Focus::takes, false);
  capture_ = w;
  w->focus(capture_view_.focus);
  return native;
}

std::optional<NativeWindow> DevazeWindows::open_ink(PointRect at, bool live) {
  if (ink_) return NativeWindow(ink_->winId());
  auto* w = new view::ViewWindow(InkOverlay{model_});
  // Only a live ink window is translucent; otherwise it is opaque. It never takes the keyboard in
  // either case.
  const NativeWindow native = show_own_window(w, at, Focus::never, live);
  ink_ = w;
  return native;
}

std::optional<FlightWindow> DevazeWindows::open_flight(std::shared_ptr<const view::Image> image,
                                                       PointRect at) {
  auto* w = new view::ViewWindow(Flight{std::move(image)});
  const NativeWindow native = show_own_window(w, at, Focus::never, false);
  // Counted up for each flight and not taken from the map's size, so closing one flight does not
  // make a later one share a number with another still open.
  const uint64_t id = ++next_flight_;
  flights_[id] = w;
  return FlightWindow{id, native};
}

DevazeWindows::~DevazeWindows() {
  *alive_ = false;
  // Cleared before the deletions, so the model can no longer reach a window through these
  // callbacks while the windows go away.
  model_.shell = Shell{};
  model_.host.notify = nullptr;
  delete pill_;
  delete panel_;
  delete capture_;
  delete ink_;
  for (auto& [id, w] : flights_) delete w;
}

std::optional<NativeWindow> DevazeWindows::open(OwnWindow which, PointRect at) {
  // A reference to the member, so that the assignment at the end stores the new window in pill_ or
  // panel_.
  view::ViewWindow*& slot = which == OwnWindow::Pill ? pill_ : panel_;
  if (slot) return NativeWindow(slot->winId());
  view::ViewWindow* w = nullptr;
  if (which == OwnWindow::Pill) {
    w = new view::ViewWindow(
        [this](view::ViewContext& c) { return render_pill(model_, face_, c); });
  } else {
    // The panel starts from a fresh view state each time it opens, while the pill goes on using
    // the same face_.
    panel_view_ = Panel{};
    w = new view::ViewWindow(
        [this](view::ViewContext& c) { return render_panel(model_, panel_view_, c); });
  }
  const NativeWindow native =
      show_own_window(w, at, which == OwnWindow::Pill ? Focus::never : Focus::takes, true);
  slot = w;
  return native;
}

void DevazeWindows::close(OwnWindow which) {
  view::ViewWindow*& slot = which == OwnWindow::Pill ? pill_ : panel_;
  // A window already gone: "window not found", dropped.
  if (!slot) return;
  // Hidden at once, because the deletion itself comes only later from the event loop.
  slot->hide();
  slot->deleteLater();
  slot = nullptr;
}

}  // namespace nolm::devaze
