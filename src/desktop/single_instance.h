#pragma once
// One app per user and data directory: the first start holds "app.lock"
// and listens on "app.sock" there; a later start hands it its arguments,
// the first raises its window, and the later one ends. The first removes
// both as it ends, by exit or abort too.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <QStringList>

class QLocalServer;

namespace nolm::desktop {

class FirstInstance {
 public:
  FirstInstance(int lock_fd, QLocalServer* server);
  ~FirstInstance();
  FirstInstance(const FirstInstance&) = delete;
  FirstInstance& operator=(const FirstInstance&) = delete;
  // Called on the UI thread with each later start's arguments.
  void on_later_start(std::function<void(QStringList)> handler);

 private:
  int lock_fd_;
  QLocalServer* server_;
  std::shared_ptr<std::function<void(QStringList)>> handler_;
};

// The first start's hold, or nullptr once a running app took `args`. Needs
// the application object.
std::expected<std::unique_ptr<FirstInstance>, std::string> claim_instance(
    const std::filesystem::path& data_dir, const QStringList& args);

}  // namespace nolm::desktop
