#pragma once
// The one frameless window: the web view with its navigation lock, the
// title strip's drag, the 4-pixel resize border and the saved geometry.

#include <filesystem>

#include <QMainWindow>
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
  // The window's close and the "quit" item: the quit flow.
  void request_quit();
  // Ends the event loop with `code`, the geometry saved.
  void exit_app(int code);
  // After the event loop: the page, then its profile, deleted before the
  // engine shuts down.
  void close_page();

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
