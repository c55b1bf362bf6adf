#pragma once
// The one frameless window: the web view with its navigation lock, the
// title strip's drag, the 4-pixel resize border, the saved geometry and the
// paths of files dropped on the page.

#include <expected>
#include <filesystem>
#include <string>

#include <QMainWindow>
#include <QPointF>
#include <QStringList>
#include <QTimer>

class QWebEngineProfile;
class QWebEngineView;

namespace nolm::desktop {

class Window : public QMainWindow {
  Q_OBJECT
 public:
  explicit Window(std::filesystem::path data_dir);
  QWebEngineView* view() const { return view_; }
  void restore_geometry();
  void save_geometry();
  // The save itself; the error names what failed.
  std::expected<void, std::string> write_geometry();
  // The window's close and the "quit" item: the quit flow.
  void request_quit();
  // Ends the event loop with `code`, the geometry saved.
  void exit_app(int code);
  // After the event loop: the page, then its profile, deleted before the
  // engine shuts down.
  void close_page();

 Q_SIGNALS:
  // Files of this machine dropped on the page, and where they fell in the
  // page's own pixels. The page gets the drop as well, without their paths.
  void files_dropped(const QStringList& paths, QPointF at);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void moveEvent(QMoveEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  std::filesystem::path data_dir_;
  QWebEngineView* view_;
  QWebEngineProfile* profile_;
  QTimer save_later_;
};

}  // namespace nolm::desktop
