#pragma once
// The overlay's model in the test's Qt application: its host (timers and
// posts on the application's event loop, which the tests turn while they
// wait), messages posted to it and commands through its link awaited.
#include <QCoreApplication>
#include <QTest>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "json/writer.h"
#include "main/model.h"
#include "server/calls.h"
#include "server/link_qt.h"

namespace nolm::devaze::testing_view {

inline Host qt_host() {
  QCoreApplication* app = QCoreApplication::instance();
  Host host;
  host.after = [app](std::chrono::milliseconds delay, std::function<void()> fn) {
    QTimer::singleShot(delay, Qt::PreciseTimer, app, std::move(fn));
  };
  host.post = [app](std::function<void()> fn) {
    QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
  };
  return host;
}

// Hands a message to the model on the UI thread, as the program's threads
// do; dropped once `alive` is cleared, when the model goes.
inline std::function<void(DevazeMsg)> post_to_model(std::shared_ptr<Devaze*> alive) {
  return [alive = std::move(alive)](DevazeMsg m) {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [alive, m = std::move(m)]() mutable {
          if (*alive) (*alive)->handle(std::move(m));
        },
        Qt::QueuedConnection);
  };
}

// A command through the link, its answer awaited on the UI thread.
inline AppAnswer call_and_wait(LinkThread& link, const std::string& name, json::Value args) {
  auto slot = call_app_command(link.handle(), name, std::move(args));
  // A slot still open when the wait ends reads as timed out below.
  (void)QTest::qWaitFor([&] { return slot->settled(); }, 60000);
  auto outcome = slot->peek();
  return outcome ? resolve_wait(WaitEnd::Settled, *outcome)
                 : resolve_wait(WaitEnd::TimedOut, std::nullopt);
}

inline nlohmann::json value_of(const AppAnswer& a) {
  json::TextWriter w;
  w.value(a.value);
  return nlohmann::json::parse(w.take());
}

}  // namespace nolm::devaze::testing_view
