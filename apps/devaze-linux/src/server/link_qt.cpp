#include "server/link_qt.h"

#include <QThread>
#include <QTimer>
#include <QWebSocket>

#include <optional>

#include "server/endpoint.h"
#include "shared/endpoint.h"

namespace nolm::devaze {

namespace {

constexpr qint64 kMessageLimit = 64ll << 20;

class Link : public QObject {
 public:
  Link(LinkHandle queue, std::function<void(AppEvent)> post, Timings timings)
      : queue_(std::move(queue)), post_(std::move(post)), timings_(timings) {}

  // On the link thread: its timers and sockets belong to it.
  void start() {
    retry_ = new QTimer(this);
    first_answer_ = new QTimer(this);
    retry_->setSingleShot(true);
    first_answer_->setSingleShot(true);
    QObject::connect(retry_, &QTimer::timeout, this, [this] { attempt(); });
    QObject::connect(first_answer_, &QTimer::timeout, this, [this] { offline(); });
    queue_->set_waker([this] {
      QMetaObject::invokeMethod(
          this, [this] { flush(); }, Qt::QueuedConnection);
    });
    attempt();
  }

  // At the program's end: what is queued goes out, then the socket closes.
  void finish() {
    flush();
    retry_->stop();
    queue_->close();
    if (socket_) {
      socket_->flush();
      socket_->disconnect(this);
      socket_->close();
    }
  }

 private:
  enum class State { Waiting, Introducing, Connected };

  // Step 1 of every attempt: nothing is connected, so queued commands are
  // answered at once and refreshes dropped (a new connection lists anew).
  void flush_unreachable() {
    for (auto& request : queue_->take_all()) {
      if (auto* command = std::get_if<Command>(&request))
        command->reply->send(AppAnswer::failure(kNotReachable));
    }
  }

  void attempt() {
    flush_unreachable();
    auto endpoint = find_endpoint(shared::data_dir());
    if (!endpoint) {
      if (endpoint.error().kind == EndpointFailure::Refused) {
        post_(app::Refused{endpoint.error().reason});
        retry_->start(timings_.refused_retry);
      } else {
        offline();
      }
      return;
    }
    socket_ = std::make_unique<QWebSocket>();
    socket_->setMaxAllowedIncomingMessageSize(kMessageLimit);
    socket_->setMaxAllowedIncomingFrameSize(kMessageLimit);
    QWebSocket* s = socket_.get();
    QObject::connect(s, &QWebSocket::connected, this, [this, token = endpoint->token] {
      socket_->sendTextMessage(QString::fromStdString(hello_text(token)));
      first_answer_->start(timings_.first_answer);
    });
    QObject::connect(s, &QWebSocket::textMessageReceived, this,
                     [this](const QString& text) { received(text.toStdString()); });
    QObject::connect(s, &QWebSocket::disconnected, this, [this] { ended(); });
    QObject::connect(s, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), this,
                     [this] { ended(); });
    state_ = State::Introducing;
    s->open(QUrl(QString::fromStdString("ws://127.0.0.1:" + endpoint->port_text)));
  }

  void received(const std::string& text) {
    auto value = json::from_str<json::Value>(text);
    if (!value) return;  // not JSON: skipped
    if (state_ == State::Introducing) {
      first_answer_->stop();
      if (auto err = json_text_field(*value, "err")) {
        post_(app::Refused{*err});
        close();
        retry_->start(timings_.refused_retry);
        return;
      }
      state_ = State::Connected;
      book_ = RequestBook{};
      send(book_.write(RefreshSessions{}));
      send(book_.write(RefreshBots{}));
      flush();
      return;
    }
    if (state_ != State::Connected) return;
    std::optional<AppEvent> event;
    if (auto id = answer_id(*value)) {
      event = book_.route_answer(*id, *value);
    } else {
      event = parse_app_event(*value);
    }
    if (event) post_(std::move(*event));
  }

  void flush() {
    if (state_ != State::Connected) return;
    for (auto& request : coalesce(queue_->take_all())) send(book_.write(std::move(request)));
  }

  void send(const std::string& frame) {
    if (socket_) socket_->sendTextMessage(QString::fromStdString(frame));
  }

  // The socket closed or failed: before acceptance the app is offline;
  // after it the live connection dropped.
  void ended() {
    if (!socket_) return;
    const State was = state_;
    close();
    if (was == State::Connected) {
      book_.fail_all(kDropped);
      book_ = RequestBook{};
      retry_->start(timings_.dropped_retry);
    } else {
      offline();
    }
  }

  void offline() {
    close();
    post_(app::Offline{});
    retry_->start(timings_.offline_retry);
  }

  void close() {
    first_answer_->stop();
    state_ = State::Waiting;
    if (auto s = std::move(socket_)) {
      s->disconnect(this);
      s->abort();
      s.release()->deleteLater();
    }
  }

  LinkHandle queue_;
  std::function<void(AppEvent)> post_;
  Timings timings_;
  std::unique_ptr<QWebSocket> socket_;
  RequestBook book_;
  State state_ = State::Waiting;
  QTimer* retry_ = nullptr;
  QTimer* first_answer_ = nullptr;
};

QThread* g_thread = nullptr;
Link* g_link = nullptr;

}  // namespace

LinkHandle spawn_devaze_server(std::function<void(AppEvent)> post, Timings timings) {
  auto queue = std::make_shared<RequestQueue>();
  g_thread = new QThread();
  g_thread->setObjectName("devaze-server");
  g_link = new Link(queue, std::move(post), timings);
  g_link->moveToThread(g_thread);
  QObject::connect(g_thread, &QThread::started, g_link, [] { g_link->start(); });
  g_thread->start();
  return queue;
}

void stop_devaze_server() {
  if (!g_thread) return;
  QMetaObject::invokeMethod(
      g_link,
      [] {
        g_link->finish();
        delete g_link;
        QThread::currentThread()->quit();
      },
      Qt::QueuedConnection);
  if (!g_thread->wait(QDeadlineTimer(2000))) return;  // left to the process's end
  delete g_thread;
  g_thread = nullptr;
}

}  // namespace nolm::devaze
