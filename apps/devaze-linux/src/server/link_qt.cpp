#include "server/link_qt.h"

#include <QThread>
#include <QTimer>
#include <QWebSocket>

#include <mutex>
#include <optional>

#include "server/endpoint.h"
#include "shared/endpoint.h"

namespace nolm::devaze {

namespace {

class Link : public QObject {
 public:
  Link(LinkHandle queue, std::function<void(AppEvent)> post, Timings timings)
      : queue_(std::move(queue)), post_(std::move(post)), timings_(timings) {
    alive_->link = this;
  }

  // The thread's body, on the link thread: its timers and sockets belong
  // to it; it connects and reconnects until the link ends.
  void connect_to_app() {
    retry_ = new QTimer(this);
    // Precise: a coarse timer may fire up to 5% before its time.
    retry_->setSingleShot(true);
    retry_->setTimerType(Qt::PreciseTimer);
    QObject::connect(retry_, &QTimer::timeout, this, [this] { attempt(); });
    // A push from another thread may come as the link goes: the waker
    // reaches it only while it is alive.
    auto alive = alive_;
    queue_->set_waker([alive] {
      std::lock_guard lock(alive->mutex);
      if (Link* link = alive->link)
        QMetaObject::invokeMethod(
            link, [link] { link->flush(); }, Qt::QueuedConnection);
    });
    attempt();
  }

  // At the program's end: what is queued goes out, then the socket closes.
  void finish() {
    {
      std::lock_guard lock(alive_->mutex);
      alive_->link = nullptr;
    }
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
        post_app_event(post_, app::Refused{endpoint.error().reason});
        retry_->start(timings_.refused_retry);
      } else {
        offline();
      }
      return;
    }
    socket_ = std::make_unique<QWebSocket>();
    socket_->setMaxAllowedIncomingMessageSize(timings_.max_message);
    socket_->setMaxAllowedIncomingFrameSize(timings_.max_message);
    QWebSocket* s = socket_.get();
    QObject::connect(s, &QWebSocket::connected, this, [this, token = endpoint->token] {
      socket_->sendTextMessage(QString::fromStdString(hello_text(token)));
    });
    QObject::connect(s, &QWebSocket::textMessageReceived, this,
                     [this](const QString& text) { received(text.toStdString()); });
    QObject::connect(s, &QWebSocket::disconnected, this, [this] { ended(); });
    QObject::connect(s, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), this,
                     [this] { ended(); });
    state_ = State::Introducing;
    // No limit on the handshake or the first answer: a slow app is waited
    // for, and what is queued meanwhile goes out once it accepts.
    s->open(QUrl(QString::fromStdString("ws://127.0.0.1:" + endpoint->port_text)));
  }

  void received(const std::string& text) {
    auto value = json::from_str<json::Value>(text);
    if (!value) return;  // not JSON: skipped
    if (state_ == State::Introducing) {
      if (auto err = json_text_field(*value, "err")) {
        post_app_event(post_, app::Refused{*err});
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
    if (event) post_app_event(post_, std::move(*event));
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
    post_app_event(post_, app::Offline{});
    retry_->start(timings_.offline_retry);
  }

  void close() {
    state_ = State::Waiting;
    if (auto s = std::move(socket_)) {
      s->disconnect(this);
      s->abort();
      s.release()->deleteLater();
    }
  }

  struct Alive {
    std::mutex mutex;
    Link* link = nullptr;
  };
  std::shared_ptr<Alive> alive_ = std::make_shared<Alive>();
  LinkHandle queue_;
  std::function<void(AppEvent)> post_;
  Timings timings_;
  std::unique_ptr<QWebSocket> socket_;
  RequestBook book_;
  State state_ = State::Waiting;
  QTimer* retry_ = nullptr;
};

}  // namespace

struct LinkThread::Parts {
  QThread thread;
  Link* link = nullptr;
};

LinkThread::LinkThread(std::function<void(AppEvent)> post, Timings timings)
    : queue_(std::make_shared<RequestQueue>()), parts_(std::make_unique<Parts>()) {
  parts_->thread.setObjectName("devaze-server");
  parts_->link = new Link(queue_, std::move(post), timings);
  parts_->link->moveToThread(&parts_->thread);
  Link* link = parts_->link;
  QObject::connect(&parts_->thread, &QThread::started, link, [link] { link->connect_to_app(); });
  parts_->thread.start();
}

LinkThread::~LinkThread() {
  Link* link = parts_->link;
  QMetaObject::invokeMethod(
      link,
      [link] {
        link->finish();
        delete link;
        QThread::currentThread()->quit();
      },
      Qt::QueuedConnection);
  // Its socket is closed and its frames written by then; a thread that
  // does not end in time is left to the process's end.
  if (!parts_->thread.wait(QDeadlineTimer(5000))) (void)parts_.release();
}

std::unique_ptr<LinkThread> spawn_devaze_server(std::function<void(AppEvent)> post,
                                                Timings timings) {
  return std::make_unique<LinkThread>(std::move(post), timings);
}

void post_app_event(const std::function<void(AppEvent)>& post, AppEvent event) {
  if (post) post(std::move(event));
}

}  // namespace nolm::devaze
