#pragma once
// A file of another server as a seekable device, for the "nolmserver"
// scheme's ranged requests: Qt serves the range (206, Content-Range) by
// seeking and reading it. A read of a chunk that is not here yet answers 0
// and starts its fetch on the runtime; readyRead follows when it lands.
// Qt reads on a thread of its own, so the state is behind one lock.

#include <memory>

#include <QIODevice>

#include "server_registry/remote_files.h"

namespace nolm::desktop {

class RemoteFileDevice : public QIODevice {
 public:
  // `first` holds the chunks the request fetched to learn the total.
  RemoteFileDevice(servers::RemoteFiles& files, servers::FileKey key, servers::FilledPart first,
                   QObject* parent);
  ~RemoteFileDevice() override;

  bool isSequential() const override { return false; }
  qint64 size() const override;

  struct Core;

 protected:
  qint64 readData(char* data, qint64 most) override;
  qint64 writeData(const char*, qint64) override { return -1; }

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace nolm::desktop
