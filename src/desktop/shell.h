#pragma once
// The object the page reaches over QWebChannel: calls by id answered by
// `answered`, events pushed by `event`, and the window's own operations.
// Only included by the desktop area's sources.

#include <string>

#include <QObject>
#include <QString>

class QWidget;

namespace nolm::desktop {

class Window;

class Shell : public QObject {
  Q_OBJECT
 public:
  explicit Shell(Window* window);

  // Any thread: the event reaches the page from the UI thread.
  void post_event(std::string event, std::string payload);

 public Q_SLOTS:
  void call(int id, const QString& name, const QString& argsJson);
  void minimize();
  void toggleMaximize();
  // Read again by the page on every resize of its view.
  bool isMaximized();
  void close();
  void startDrag();
  // Whether the factor was taken.
  bool setZoom(double factor);
  void setBadge(int count);
  // The page's background colour, for the border round it.
  void setTheme(const QString& colour);
  void openUrl(const QString& url);
  void revealPath(const QString& path);
  void focus();

 Q_SIGNALS:
  void answered(int id, bool ok, const QString& json);
  void event(const QString& name, const QString& payloadJson);

 private:
  Window* window_;
};

// The user's program for a web, mail or phone link (xdg-open, no shell).
void open_outside(const QString& url);

// Un-minimises, shows and focuses the window.
void bring_up(QWidget* window);

}  // namespace nolm::desktop
