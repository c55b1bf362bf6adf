#include "win/windows_qt.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QInputMethod>
#include <QMimeData>
#include <QScreen>
#include <QWindow>

#include <algorithm>
#include <cmath>

#include "draft/image_size_qt.h"
#include "win/x11.h"

namespace nolm::devaze {

ScreenInfo current_screen() {
  ScreenInfo info;
  QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen) return info;
  QRect g = screen->geometry();
  info.display = PointRect{float(g.x()), float(g.y()), float(g.width()), float(g.height())};
  info.scale = float(screen->devicePixelRatio());
  if (!(info.scale >= 1)) info.scale = 1;
  info.work_area = x11_work_area();
  return info;
}

void set_click_through(QWidget* window, bool on) {
  if (!window || !window->windowHandle()) return;
  QWindow* handle = window->windowHandle();
  if (handle->flags().testFlag(Qt::WindowTransparentForInput) == on) return;
  handle->setFlag(Qt::WindowTransparentForInput, on);
}

DevazeWindows::DevazeWindows(Devaze& model, std::function<void(Sound)> play) : model_(model) {
  Shell& shell = model_.shell;
  shell.screen = current_screen;
  shell.open = [this](OwnWindow which, PointRect at) { return open(which, at); };
  shell.close = [this](OwnWindow which) { close(which); };
  shell.place = [this, alive = std::weak_ptr<bool>(alive_)](OwnWindow which, PointRect at) {
    auto* app = QCoreApplication::instance();
    QMetaObject::invokeMethod(
        app,
        [this, alive, which, at] {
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
    NativeWindow previous = x11_foreground();
    if (panel_ && target == NativeWindow(panel_->winId())) {
      panel_->raise();
      panel_->activateWindow();
    } else {
      x11_give_focus(target);
    }
    return previous;
  };
  shell.foreground_is_app = [] { return x11_foreground_is_app(); };
  shell.play = std::move(play);
  shell.read_clipboard = []() -> std::optional<std::string> {
    const QMimeData* data = QGuiApplication::clipboard()->mimeData(QClipboard::Clipboard);
    if (!data || !data->hasText()) return std::nullopt;
    return data->text().toStdString();
  };
  shell.write_clipboard = [](const std::string& text) {
    QGuiApplication::clipboard()->setText(QString::fromStdString(text), QClipboard::Clipboard);
  };
  shell.input_method_changed = [] { QGuiApplication::inputMethod()->update(Qt::ImQueryAll); };
  model_.draft.read_image_size = read_image_size_qt;
  model_.host.notify = [this] {
    if (pill_) pill_->notify();
    if (panel_) panel_->notify();
  };
}

DevazeWindows::~DevazeWindows() {
  *alive_ = false;
  model_.shell = Shell{};
  model_.host.notify = nullptr;
  delete pill_;
  delete panel_;
}

std::optional<NativeWindow> DevazeWindows::open(OwnWindow which, PointRect at) {
  view::ViewWindow*& slot = which == OwnWindow::Pill ? pill_ : panel_;
  if (slot) return NativeWindow(slot->winId());
  view::ViewWindow* w = nullptr;
  if (which == OwnWindow::Pill) {
    w = new view::ViewWindow(
        [this](view::ViewContext& c) { return render_pill(model_, face_, c); });
  } else {
    panel_view_ = PanelView{};
    w = new view::ViewWindow(
        [this](view::ViewContext& c) { return render_panel(model_, panel_view_, c); });
  }
  Qt::WindowFlags flags =
      Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::NoDropShadowWindowHint;
  if (which == OwnWindow::Pill) {
    flags |= Qt::WindowDoesNotAcceptFocus;
    w->setAttribute(Qt::WA_ShowWithoutActivating);
    w->setFocusPolicy(Qt::NoFocus);
  }
  w->setWindowFlags(flags);
  w->setAttribute(Qt::WA_TranslucentBackground);
  w->setWindowTitle("nolm-devaze");
  w->setGeometry(int(std::lround(at.x)), int(std::lround(at.y)),
                 std::max(1, int(std::lround(at.w))), std::max(1, int(std::lround(at.h))));
  w->show();
  if (!w->windowHandle()) {
    delete w;
    return std::nullopt;
  }
  slot = w;
  return NativeWindow(w->winId());
}

void DevazeWindows::close(OwnWindow which) {
  view::ViewWindow*& slot = which == OwnWindow::Pill ? pill_ : panel_;
  // A window already gone: "window not found", dropped.
  if (!slot) return;
  slot->hide();
  slot->deleteLater();
  slot = nullptr;
}

}  // namespace nolm::devaze
