#include "desktop/single_instance.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalServer>
#include <QLocalSocket>

namespace nolm::desktop {

namespace {

constexpr char kAnswer[] = "raised\n";
// A first start still building its window may take a while to listen.
constexpr auto kHandOverLimit = std::chrono::seconds(20);

QByteArray args_line(const QStringList& args) {
  return QJsonDocument(QJsonArray::fromStringList(args)).toJson(QJsonDocument::Compact) + "\n";
}

// Whether the running app took the arguments and answered.
bool hand_over(const QString& name, const QStringList& args) {
  QLocalSocket socket;
  socket.connectToServer(name);
  if (!socket.waitForConnected(500)) return false;
  socket.write(args_line(args));
  if (!socket.waitForBytesWritten(2000)) return false;
  while (!socket.canReadLine()) {
    if (!socket.waitForReadyRead(5000)) return false;
  }
  return socket.readLine() == kAnswer;
}

// The holder's files, removed as it ends however it ends short of a kill:
// the web engine refusing to start leaves by exit() (or abort() from Qt),
// past every destructor of the window's. Plain arrays and a pid, so the
// removal is safe in a signal handler.
struct HeldFiles {
  char lock[4096] = {};
  char sock[4096] = {};
  volatile sig_atomic_t holder = 0;
};
HeldFiles held;
struct sigaction earlier_abort {};

// Only the process that holds the lock removes them, a forked child never;
// the lock file goes while still locked, so a start waiting on it sees it
// gone and takes the new one.
void drop_held_files() {
  if (held.holder == 0 || held.holder != ::getpid()) return;
  held.holder = 0;
  ::unlink(held.sock);
  ::unlink(held.lock);
}

void on_abort(int signal) {
  drop_held_files();
  ::sigaction(SIGABRT, &earlier_abort, nullptr);
  ::raise(signal);
}

void hold_files(const std::string& lock, const std::string& sock) {
  if (lock.size() >= sizeof held.lock || sock.size() >= sizeof held.sock) return;
  std::memcpy(held.lock, lock.c_str(), lock.size() + 1);
  std::memcpy(held.sock, sock.c_str(), sock.size() + 1);
  held.holder = ::getpid();
  static std::once_flag once;
  std::call_once(once, [] {
    std::atexit(drop_held_files);
    struct sigaction action {};
    action.sa_handler = on_abort;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGABRT, &action, &earlier_abort);
  });
}

// Whether `fd` is still the file at `path`: a holder that ended removed it,
// and whoever locked the removed one has to open the path again.
bool still_at(int fd, const std::string& path) {
  struct stat open_one {
  }, named{};
  return ::fstat(fd, &open_one) == 0 && ::stat(path.c_str(), &named) == 0 &&
         open_one.st_dev == named.st_dev && open_one.st_ino == named.st_ino;
}

}  // namespace

FirstInstance::FirstInstance(int lock_fd, QLocalServer* server)
    : lock_fd_(lock_fd),
      server_(server),
      handler_(std::make_shared<std::function<void(QStringList)>>()) {
  auto handler = handler_;
  QObject::connect(server_, &QLocalServer::newConnection, server_, [server = server_, handler] {
    while (QLocalSocket* socket = server->nextPendingConnection()) {
      QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
      QObject::connect(socket, &QLocalSocket::readyRead, socket, [socket, handler] {
        if (!socket->canReadLine()) return;
        const QJsonArray list = QJsonDocument::fromJson(socket->readLine()).array();
        QStringList args;
        for (const auto& value : list) args.push_back(value.toString());
        if (*handler) (*handler)(args);
        socket->write(kAnswer);
        socket->disconnectFromServer();
      });
    }
  });
}

FirstInstance::~FirstInstance() {
  server_->close();
  delete server_;
  drop_held_files();
  ::close(lock_fd_);
}

void FirstInstance::on_later_start(std::function<void(QStringList)> handler) {
  *handler_ = std::move(handler);
}

std::expected<std::unique_ptr<FirstInstance>, std::string> claim_instance(
    const std::filesystem::path& data_dir, const QStringList& args) {
  const std::string lock_path = (data_dir / "app.lock").string();
  const QString name = QString::fromStdString((data_dir / "app.sock").string());
  const auto deadline = std::chrono::steady_clock::now() + kHandOverLimit;
  for (;;) {
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected("could not open " + lock_path + ": " + std::strerror(errno));
    // The lock goes with its holder, so a start after a crash is first.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      if (!still_at(fd, lock_path)) {
        ::close(fd);
        continue;
      }
      QLocalServer::removeServer(name);
      auto* server = new QLocalServer();
      server->setSocketOptions(QLocalServer::UserAccessOption);
      if (!server->listen(name)) {
        const std::string cause = server->errorString().toStdString();
        delete server;
        ::unlink(lock_path.c_str());
        ::close(fd);
        return std::unexpected("could not listen on " + name.toStdString() + ": " + cause);
      }
      hold_files(lock_path, name.toStdString());
      return std::make_unique<FirstInstance>(fd, server);
    }
    if (hand_over(name, args)) {
      ::close(fd);
      return nullptr;
    }
    ::close(fd);
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected("another Nolm window holds " + data_dir.string() +
                             " but does not answer");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace nolm::desktop
