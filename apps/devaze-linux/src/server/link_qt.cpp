#include "server/link_qt.h"

#include <QEventLoop>
#include <QThread>
#include <QTimer>
#include <QWebSocket>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <pthread.h>

#include "base/log.h"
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

  // The link object's end: the socket is dropped without a closing
  // handshake and nothing more is posted.
  void finish() {
    {
      std::lock_guard lock(alive_->mutex);
      alive_->link = nullptr;
    }
    retry_->stop();
    queue_->close();
    close();
  }

 private:
  enum class State { Waiting, Introducing, Connected };

  // Step 1 of every attempt: nothing is connected, so queued commands are
  // answered at once and refreshes dropped (a new connection lists anew).
  void flush_unreachable() { answer_unreachable(queue_->take_all()); }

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
      if (!send(RefreshSessions{}) || !send(RefreshBots{})) return dropped();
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
    if (!write_flush(queue_->take_all(), [this](AppRequest r) { return send(std::move(r)); }))
      dropped();
  }

  bool send(AppRequest request) {
    return socket_ && write_app_requests(book_, *socket_, std::move(request));
  }

  // The live connection dropped: pending commands are told, nothing posted.
  void dropped() {
    close();
    book_.fail_all(kDropped);
    book_ = RequestBook{};
    retry_->start(timings_.dropped_retry);
  }

  // The socket closed or failed: before acceptance the app is offline;
  // after it the live connection dropped.
  void ended() {
    if (!socket_) return;
    if (state_ == State::Connected) {
      dropped();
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

namespace {

// Posting stops once the link object ends, so no event reaches a sender
// that is gone.
struct Poster {
  std::mutex mutex;
  std::function<void(AppEvent)> post;
};

// The link made for `queue` and started on `thread` ("devaze-server"); a
// thread the system cannot start stops the program.
Link* start_link(QThread& thread, const LinkHandle& queue, std::function<void(AppEvent)> post,
                 Timings timings) {
  thread.setObjectName("devaze-server");
  auto* link = new Link(queue, std::move(post), timings);
  link->moveToThread(&thread);
  QObject::connect(&thread, &QThread::started, link, [link] { link->connect_to_app(); });
  thread.start();
  if (!thread.isRunning() && !thread.isFinished()) {
    log_line("server thread: the system could not start it");
    std::abort();
  }
  return link;
}

}  // namespace

LinkThread::LinkThread(std::function<void(AppEvent)> post, Timings timings)
    : queue_(std::make_shared<RequestQueue>()), parts_(std::make_unique<Parts>()) {
  auto poster = std::make_shared<Poster>();
  poster->post = std::move(post);
  poster_ = poster;
  parts_->link = start_link(
      parts_->thread, queue_,
      [poster](AppEvent event) {
        std::lock_guard lock(poster->mutex);
        post_app_event(poster->post, std::move(event));
      },
      timings);
}

LinkThread::~LinkThread() {
  {
    auto poster = std::static_pointer_cast<Poster>(poster_);
    std::lock_guard lock(poster->mutex);
    poster->post = nullptr;
  }
  Link* link = parts_->link;
  QMetaObject::invokeMethod(
      link,
      [link] {
        link->finish();
        delete link;
        QThread::currentThread()->quit();
      },
      Qt::QueuedConnection);
  // A thread that does not end in time is left to the process's end.
  if (!parts_->thread.wait(QDeadlineTimer(5000))) (void)parts_.release();
}

LinkHandle spawn_devaze_server(std::function<void(AppEvent)> post, Timings timings) {
  auto queue = std::make_shared<RequestQueue>();
  // A thread of our own rather than a QThread, so that a start the system
  // refuses says why; Qt adopts it and runs its event loop in it.
  try {
    std::thread([queue, post = std::move(post), timings]() mutable {
      pthread_setname_np(pthread_self(), "devaze-server");
      QThread::currentThread()->setObjectName("devaze-server");
      QEventLoop loop;  // made first: the link's timers need its dispatcher
      // Never freed: the thread runs until the process ends.
      auto* link = new Link(queue, std::move(post), timings);
      link->connect_to_app();
      loop.exec();
    }).detach();
  } catch (const std::system_error& e) {
    log_line(std::string("server thread: ") + e.what());
    std::abort();
  }
  return queue;
}

bool write_app_requests(RequestBook& book, QWebSocket& socket, AppRequest request) {
  const QString frame = QString::fromStdString(book.write(std::move(request)));
  if (!socket.isValid()) return false;
  if (socket.sendTextMessage(frame) <= 0 && !frame.isEmpty()) return false;
  return socket.flush() || socket.isValid();
}

void post_app_event(const std::function<void(AppEvent)>& post, AppEvent event) {
  if (post) post(std::move(event));
}

}  // namespace nolm::devaze
