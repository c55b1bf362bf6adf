/*
 * Carries out what the page asks of the window and the desktop, and sends answers and events back
 * to it. A command goes from call() to handle_desktop_call with a responder, whose result returns
 * as `answered` under the same id; post_event pushes `event` unasked. Both are queued on the
 * application object, so the signals are emitted on the UI thread. The other slots act directly on
 * the window, over D-Bus or through xdg-open, and check page input such as zoom, colour, link and
 * path first.
 */
#include "desktop/shell.h"

#include <QApplication>
#include <QColor>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusReply>
#include <QFileInfo>
#include <QPointer>
#include <QProcess>
#include <QRegularExpression>
#include <QUrl>
#include <QWebEngineView>
#include <QWindow>
#include <nlohmann/json.hpp>

#include "desktop/commands/desktop_table.h"
#include "desktop/rules/rules.h"
#include "desktop/window.h"

namespace nolm::desktop {

// The window is also the parent, so the shell is deleted with it.
Shell::Shell(Window* window) : QObject(window), window_(window) {}

void Shell::post_event(std::string event, std::string payload) {
  QPointer<Shell> self(this);
  // Queued on qApp, not on the shell, which may be gone by the time this runs; the QPointer is
  // tested there.
  QMetaObject::invokeMethod(
      qApp,
      [self, event = std::move(event), payload = std::move(payload)] {
        if (self)
          Q_EMIT self->event(QString::fromStdString(event), QString::fromStdString(payload));
      },
      Qt::QueuedConnection);
}

void Shell::call(int id, const QString& name, const QString& argsJson) {
  QPointer<Shell> self(this);
  // Answered on the UI thread, whichever thread the body ends on.
  auto respond = [self, id](bool ok, std::string json) {
    QMetaObject::invokeMethod(
        qApp,
        [self, id, ok, json = std::move(json)] {
          if (self) Q_EMIT self->answered(id, ok, QString::fromStdString(json));
        },
        Qt::QueuedConnection);
  };
  const std::string command = name.toStdString();
  // False means that no command has this name. The error is dumped as a JSON string, quotes
  // included, since `answered` carries JSON.
  if (!desktop_commands::handle_desktop_call(command, argsJson.toStdString(), respond))
    Q_EMIT answered(
        id, false,
        QString::fromStdString(nlohmann::json("Command " + command + " not found").dump()));
}

void Shell::minimize() { window_->showMinimized(); }

void Shell::toggleMaximize() {
  if (window_->isMaximized())
    window_->showNormal();
  else
    window_->showMaximized();
}

bool Shell::isMaximized() { return window_->isMaximized(); }

void Shell::close() { window_->close(); }

void Shell::startDrag() {
  // There is no handle until the native window has been created.
  if (auto* handle = window_->windowHandle()) handle->startSystemMove();
}

bool Shell::setZoom(double factor) {
  // Written as a negated range so that NaN, for which both comparisons are false, is refused too.
  if (!(factor >= 0.25 && factor <= 5.0)) return false;
  window_->view()->setZoomFactor(factor);
  return true;
}

void Shell::setBadge(int count) {
  // The launcher's count, as docks on Linux read it.
  auto message =
      QDBusMessage::createSignal("/com/tarvel/nolm", "com.canonical.Unity.LauncherEntry", "Update");
  // A count of -3 is sent as 0 and hidden.
  QVariantMap properties{{"count", qint64(count < 0 ? 0 : count)}, {"count-visible", count > 0}};
  message << QString("application://nolm.desktop") << properties;
  QDBusConnection::sessionBus().send(message);
}

void Shell::setTheme(const QString& colour) {
  // The border around the page is drawn in the page's background colour
  // ("rgb(r, g, b)" as the page computes it), nothing else.
  static const QRegularExpression rgb(
      "^rgba?\\((\\d{1,3}), (\\d{1,3}), (\\d{1,3})(, [0-9.]+)?\\)$");
  const auto m = rgb.match(colour);
  if (!m.hasMatch()) return;
  const QColor c(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
  // The pattern admits three digits, so "rgb(300, 0, 0)" gets this far and is dropped here.
  if (!c.isValid()) return;
  // The style sheet gets the parsed colour, not the page's text: "rgb(18, 18, 18)" becomes
  // "#121212". Alpha is ignored.
  window_->centralWidget()->setStyleSheet("background:" + c.name());
}

void Shell::openUrl(const QString& url) {
  // Addresses that link_rule keeps inside or refuses do nothing here.
  if (link_rule(QUrl(url).toString(QUrl::FullyEncoded).toStdString(), true) == LinkGo::Outside)
    open_outside(url);
}

void Shell::revealPath(const QString& path) {
  QFileInfo info(path);
  if (!info.isAbsolute() || !info.exists()) return;
  auto call = QDBusMessage::createMethodCall("org.freedesktop.FileManager1",
                                             "/org/freedesktop/FileManager1",
                                             "org.freedesktop.FileManager1", "ShowItems");
  call << QStringList{QUrl::fromLocalFile(info.absoluteFilePath()).toString()} << QString();
  // Blocks the UI thread for two seconds at most. On an error or timeout the folder is opened
  // instead: "/tmp" for "/tmp/a.txt", without selecting the file.
  QDBusMessage reply = QDBusConnection::sessionBus().call(call, QDBus::Block, 2000);
  if (reply.type() != QDBusMessage::ReplyMessage)
    QProcess::startDetached("xdg-open",
                            {info.isDir() ? info.absoluteFilePath() : info.absolutePath()});
}

void Shell::focus() { bring_up(window_); }

void bring_up(QWidget* window) {
  // Clears just the minimised bit, so a maximised window comes back maximised.
  if (window->isMinimized()) window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
  window->show();
  window->raise();
  window->activateWindow();
}

void open_outside(const QString& url) { QProcess::startDetached("xdg-open", {url}); }

}  // namespace nolm::desktop
