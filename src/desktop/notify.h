#pragma once
// Session notifications over the session bus (org.freedesktop.Notifications),
// sent without waiting; a click on one raises the window and tells the page.
// Only included by the desktop area's sources.

#include <map>
#include <string>

#include <QObject>
#include <QString>

namespace nolm::desktop {

class Shell;
class Window;

class Notifier : public QObject {
  Q_OBJECT
 public:
  Notifier(Window* window, Shell* shell);

  // UI thread. A failure is logged "[notify err] {}", never answered.
  void show_desktop_notification(const std::string& session_id, const std::string& title,
                                 const std::string& body);

 private Q_SLOTS:
  void action_invoked(uint id, const QString& action);

 private:
  Window* window_;
  Shell* shell_;
  std::map<uint, std::string> sessions_;  // notification id → session id
};

}  // namespace nolm::desktop
