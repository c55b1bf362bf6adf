/*
 * Connects the Devaze model to the Qt event loop: timers, posted calls, quitting and incoming
 * events all run through the application object, and Qt's own messages go to the log.
 */
#include "main/app_qt.h"

#include <QCoreApplication>
#include <QTimer>

#include "base/log.h"

namespace nolm::devaze {

namespace {

void qt_message(QtMsgType type, const QMessageLogContext&, const QString& text) {
  const char* level = nullptr;
  switch (type) {
    case QtWarningMsg:
      level = "WARN";
      break;
    case QtCriticalMsg:
    case QtFatalMsg:
      level = "ERROR";
      break;
    default:
      // Debug and info messages are dropped.
      return;
  }
  log_line(std::string("devaze: ") + level + " qt: " + log_safe(text.toStdString()));
}

}  // namespace

void install_log_sink() { qInstallMessageHandler(qt_message); }

void run_devaze_messages(Devaze& model, const std::weak_ptr<EventChannel>& channel) {
  // The channel may be gone by the time a queued call runs; then there is nothing to deliver.
  auto c = channel.lock();
  if (!c) return;
  for (auto& message : c->take_all()) model.handle(std::move(message));
}

Devaze& new_devaze(LinkHandle link, EventSender sender, Timings timings) {
  QCoreApplication* app = QCoreApplication::instance();
  Host host;
  host.after = [app](std::chrono::milliseconds delay, std::function<void()> fn) {
    QTimer::singleShot(delay, Qt::PreciseTimer, app, std::move(fn));
  };
  // Answers come from the link thread and timers end here.
  host.post = [app](std::function<void()> fn) {
    QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
  };
  host.quit = [app] {
    QMetaObject::invokeMethod(app, &QCoreApplication::quit, Qt::QueuedConnection);
  };
  // Held for the program's life, like the framework's entity.
  static Devaze* model = nullptr;
  model = new Devaze(std::move(link), sender, std::move(host), timings);
  // Weak, because the channel stores the waker and a shared pointer inside it would keep the
  // channel alive for good.
  std::weak_ptr<EventChannel> channel = sender;
  // The model is assigned before the waker is set, since the queued call reads the static pointer.
  // Queuing makes the messages run on the application's thread, whichever thread wakes it.
  sender->set_waker([app, channel] {
    QMetaObject::invokeMethod(
        app, [channel] { run_devaze_messages(*model, channel); }, Qt::QueuedConnection);
  });
  return *model;
}

}  // namespace nolm::devaze
