#include "desktop/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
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
  ::close(lock_fd_);
}

void FirstInstance::on_later_start(std::function<void(QStringList)> handler) {
  *handler_ = std::move(handler);
}

std::expected<std::unique_ptr<FirstInstance>, std::string> claim_instance(
    const std::filesystem::path& data_dir, const QStringList& args) {
  const std::string lock_path = (data_dir / "app.lock").string();
  const QString name = QString::fromStdString((data_dir / "app.sock").string());
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected("could not open " + lock_path + ": " + std::strerror(errno));
  const auto deadline = std::chrono::steady_clock::now() + kHandOverLimit;
  for (;;) {
    // The lock goes with its holder, so a start after a crash is first.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      QLocalServer::removeServer(name);
      auto* server = new QLocalServer();
      server->setSocketOptions(QLocalServer::UserAccessOption);
      if (!server->listen(name)) {
        const std::string cause = server->errorString().toStdString();
        delete server;
        ::close(fd);
        return std::unexpected("could not listen on " + name.toStdString() + ": " + cause);
      }
      return std::make_unique<FirstInstance>(fd, server);
    }
    if (hand_over(name, args)) {
      ::close(fd);
      return nullptr;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::close(fd);
      return std::unexpected("another Nolm window holds " + data_dir.string() +
                             " but does not answer");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace nolm::desktop
