/*
 * Sends session notifications as D-Bus calls without waiting for the answer, and turns a click on
 * one back into the session it was about. The reply to Notify carries the notification's id, which
 * is filed in sessions_ with the session id; a later ActionInvoked signal brings that id back for
 * the lookup. A click whose id is not in the map does nothing.
 */
#include "desktop/notify.h"

#include <nlohmann/json.hpp>

#include <QApplication>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QStringList>
#include <QVariantMap>

#include "base/log.h"
#include "desktop/rules/rules.h"
#include "desktop/shell.h"
#include "desktop/window.h"

namespace nolm::desktop {

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr int kShownMs = 60000;
// Notifications kept for their clicks; the oldest go first.
constexpr std::size_t kKept = 256;

QString text_of(const std::string& text) { return QString::fromStdString(notification_text(text)); }

}  // namespace

Notifier::Notifier(Window* window, Shell* shell) : QObject(window), window_(window), shell_(shell) {
  auto bus = QDBusConnection::sessionBus();
  // The slot is looked up by this text at run time, so a change to the parameters of
  // action_invoked() has to be made here too.
  if (bus.isConnected())
    bus.connect(QString(), kPath, kService, "ActionInvoked", this,
                SLOT(action_invoked(uint, QString)));
}

void Notifier::show_desktop_notification(const std::string& session_id, const std::string& title,
                                         const std::string& body) {
  auto bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    log_line("[notify err] " + log_safe(bus.lastError().message().toStdString()));
    return;
  }
  auto message = QDBusMessage::createMethodCall(kService, kPath, kService, "Notify");
  // Notify fixes the order and types of these arguments: uint(0) asks for a new notification
  // instead of replacing one. Actions go in pairs of key and label, and "default" is the key
  // action_invoked() compares with.
  message << QString("Nolm") << uint(0) << QString("nolm-app") << text_of(title) << text_of(body)
          << QStringList{"default", "Open"}
          << QVariantMap{{"desktop-entry", QApplication::desktopFileName()}} << kShownMs;
  // The lambda copies session_id, since the caller's reference may be gone when the reply comes.
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(message), this);
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, this,
                   [this, session_id](QDBusPendingCallWatcher* call) {
                     QDBusPendingReply<uint> reply = *call;
                     call->deleteLater();
                     if (reply.isError()) {
                       log_line("[notify err] " + log_safe(reply.error().message().toStdString()));
                       return;
                     }
                     // begin() is the lowest id, as the map is sorted by id.
                     if (sessions_.size() >= kKept) sessions_.erase(sessions_.begin());
                     sessions_[reply.value()] = session_id;
                   });
}

void Notifier::action_invoked(uint id, const QString& action) {
  auto found = sessions_.find(id);
  if (action != "default" || found == sessions_.end()) return;
  bring_up(window_);
  shell_->post_event("notification_activated", nlohmann::json(found->second).dump());
}

}  // namespace nolm::desktop
