#include "desktop/window.h"

#include <fstream>
#include <sstream>

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDropEvent>
#include <QGuiApplication>
#include <QMimeData>
#include <QMouseEvent>
#include <QVBoxLayout>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineView>
#include <QWindow>

#include "base/log.h"
#include "desktop/commands/desktop_table.h"
#include "desktop/rules/rules.h"
#include "desktop/shell.h"

namespace nolm::desktop {

namespace {

constexpr int kBorder = 4;

bool follow(const QUrl& url, QWebEnginePage::NavigationType type, bool main_frame) {
  switch (link_rule(url.toString(QUrl::FullyEncoded).toStdString(), main_frame)) {
    case LinkGo::Stay:
      return true;
    case LinkGo::Outside:
      if (type == QWebEnginePage::NavigationTypeLinkClicked) open_outside(url.toString());
      return false;
    case LinkGo::Refuse:
      // Only the scheme: the rest of an address may carry a token.
      log_line("[desktop] refused to show a " + log_safe(url.scheme().toStdString()) +
               " address in the window");
      return false;
  }
  return false;
}

// A window the page asked for: its first address goes to the user's program
// (by the link rule) and the page itself is dropped.
class NewWindow : public QWebEnginePage {
 public:
  using QWebEnginePage::QWebEnginePage;
  bool acceptNavigationRequest(const QUrl& url, NavigationType, bool) override {
    if (link_rule(url.toString(QUrl::FullyEncoded).toStdString(), true) == LinkGo::Outside)
      open_outside(url.toString());
    deleteLater();
    return false;
  }
};

// The main frame never leaves the app's own page.
class Page : public QWebEnginePage {
 public:
  using QWebEnginePage::QWebEnginePage;
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool main_frame) override {
    return follow(url, type, main_frame);
  }
  QWebEnginePage* createWindow(WebWindowType) override { return new NewWindow(profile(), this); }
};

Qt::Edges edges_at(const QWidget* widget, QPoint at) {
  Qt::Edges edges;
  if (at.x() < kBorder) edges |= Qt::LeftEdge;
  if (at.x() >= widget->width() - kBorder) edges |= Qt::RightEdge;
  if (at.y() < kBorder) edges |= Qt::TopEdge;
  if (at.y() >= widget->height() - kBorder) edges |= Qt::BottomEdge;
  return edges;
}

Qt::CursorShape cursor_for(Qt::Edges e) {
  if (e == (Qt::LeftEdge | Qt::TopEdge) || e == (Qt::RightEdge | Qt::BottomEdge))
    return Qt::SizeFDiagCursor;
  if (e == (Qt::RightEdge | Qt::TopEdge) || e == (Qt::LeftEdge | Qt::BottomEdge))
    return Qt::SizeBDiagCursor;
  if (e & (Qt::LeftEdge | Qt::RightEdge)) return Qt::SizeHorCursor;
  if (e & (Qt::TopEdge | Qt::BottomEdge)) return Qt::SizeVerCursor;
  return Qt::ArrowCursor;
}

}  // namespace

Window::Window(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {
  setWindowTitle("Nolm");
  setWindowFlag(Qt::FramelessWindowHint);
  setMinimumSize(720, 480);
  resize(1200, 800);
  auto* frame = new QWidget(this);
  // Its style sheet's background (the page's, set through the shell) is
  // painted, not the toolkit's window colour.
  frame->setAttribute(Qt::WA_StyledBackground, true);
  frame->setMouseTracking(true);
  frame->installEventFilter(this);
  auto* layout = new QVBoxLayout(frame);
  layout->setContentsMargins(kBorder, kBorder, kBorder, kBorder);
  view_ = new QWebEngineView(frame);
  profile_ = new QWebEngineProfile("nolm", this);
  profile_->setPersistentStoragePath(QString::fromStdString((data_dir_ / "webview").string()));
  profile_->setCachePath(QString::fromStdString((data_dir_ / "webview" / "cache").string()));
  view_->setPage(new Page(profile_, view_));
  // The page's copy buttons write through the clipboard API, which the
  // engine refuses without this; reading the clipboard stays refused.
  view_->page()->settings()->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, true);
  // The first run's music and chime start on their own, before any click;
  // the window shows no page but the app's.
  view_->page()->settings()->setAttribute(QWebEngineSettings::PlaybackRequiresUserGesture, false);
  layout->addWidget(view_);
  setCentralWidget(frame);
  // The view itself takes drops (not the widget it draws the page in).
  view_->installEventFilter(this);
  save_later_.setSingleShot(true);
  save_later_.setInterval(500);
  connect(&save_later_, &QTimer::timeout, this, [this] { save_geometry(); });
}

bool Window::eventFilter(QObject* watched, QEvent* event) {
  auto* frame = centralWidget();
  if (watched == frame) {
    if (event->type() == QEvent::MouseMove) {
      auto* mouse = static_cast<QMouseEvent*>(event);
      frame->setCursor(cursor_for(edges_at(frame, mouse->position().toPoint())));
    } else if (event->type() == QEvent::MouseButtonPress) {
      auto* mouse = static_cast<QMouseEvent*>(event);
      auto edges = edges_at(frame, mouse->position().toPoint());
      if (edges && mouse->button() == Qt::LeftButton && windowHandle()) {
        windowHandle()->startSystemResize(edges);
        return true;
      }
    }
  }
  if (watched == view_ && event->type() == QEvent::Drop) {
    auto* drop = static_cast<QDropEvent*>(event);
    QStringList paths;
    if (const QMimeData* mime = drop->mimeData(); mime && mime->hasUrls()) {
      for (const QUrl& url : mime->urls())
        if (url.isLocalFile()) paths << url.toLocalFile();
    }
    // The engine still takes the drop, so the page ends its drag as usual.
    if (!paths.isEmpty()) Q_EMIT files_dropped(paths, drop->position() / view_->zoomFactor());
  }
  return QMainWindow::eventFilter(watched, event);
}

void Window::restore_geometry() {
  const auto path = data_dir_ / "window-state.json";
  std::ifstream in(path);
  if (!in) return;
  std::stringstream text;
  text << in.rdbuf();
  auto geometry = read_window_geometry(text.str());
  if (!geometry) {
    // Replaced at the next save.
    log_line("[desktop] could not read " + log_safe(path.string()) +
             "; the window opens at its default size");
    return;
  }
  setGeometry(geometry->x, geometry->y, geometry->width, geometry->height);
  if (geometry->maximized) setWindowState(windowState() | Qt::WindowMaximized);
}

void Window::save_geometry() {
  if (auto saved = write_geometry(); !saved)
    log_line("[desktop err] could not save the window's place: " + log_safe(saved.error()));
}

std::expected<void, std::string> Window::write_geometry() {
  WindowGeometry g;
  const QRect r = isMaximized() ? normalGeometry() : geometry();
  g.x = r.x();
  g.y = r.y();
  g.width = r.width();
  g.height = r.height();
  g.maximized = isMaximized();
  const auto path = data_dir_ / "window-state.json";
  const auto temporary = data_dir_ / "window-state.json.tmp";
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << write_window_geometry(g);
    if (!out) return std::unexpected(temporary.string());
  }
  std::error_code ec;
  std::filesystem::rename(temporary, path, ec);
  if (ec) return std::unexpected(ec.message());
  return {};
}

void Window::moveEvent(QMoveEvent* event) {
  QMainWindow::moveEvent(event);
  if (isVisible()) save_later_.start();
}

void Window::resizeEvent(QResizeEvent* event) {
  QMainWindow::resizeEvent(event);
  if (isVisible()) save_later_.start();
}

void Window::closeEvent(QCloseEvent* event) {
  // A close only asks the page; a second one while it asks ends the app.
  event->ignore();
  request_quit();
}

void Window::request_quit() {
  if (desktop_commands::request_quit()) exit_app(0);
}

void Window::exit_app(int code) {
  save_geometry();
  QCoreApplication::exit(code);
}

void Window::close_page() {
  // The page first: a profile still in use by one is not released.
  delete view_->page();
  delete profile_;
  profile_ = nullptr;
}

}  // namespace nolm::desktop
