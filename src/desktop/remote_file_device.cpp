/*
 * Serves reads of a remote file from chunks in memory and fetches a missing chunk in the
 * background. The device and its fetch share one Core through a shared_ptr, so a fetch that
 * outlasts the device still has valid state to write to. readData finds no chunk, sets `fetching`
 * and spawns fetch_for, which stores the chunks, clears the flag and queues readyRead so that the
 * reader tries again.
 */
#include "desktop/remote_file_device.h"

#include <cstring>
#include <mutex>

#include "runtime/background.h"

namespace nolm::desktop {

namespace asio = boost::asio;
using servers::kChunkBytes;

struct RemoteFileDevice::Core {
  Core(servers::RemoteFiles& f, servers::FileKey k, std::uint64_t t,
       std::map<std::uint64_t, std::shared_ptr<const std::string>> first)
      : files(f), key(std::move(k)), total(t), held(std::move(first)) {}
  servers::RemoteFiles& files;
  const servers::FileKey key;
  const std::uint64_t total;
  std::mutex mutex;  // guards everything below
  // The chunks of the latest fetch, held until the reader is past them.
  std::map<std::uint64_t, std::shared_ptr<const std::string>> held;
  bool fetching = false;
  bool failed = false;
  RemoteFileDevice* device = nullptr;  // none once the device is gone
};

namespace {

asio::awaitable<void> fetch_for(std::shared_ptr<RemoteFileDevice::Core> core, std::uint64_t at) {
  // `total - 1` cannot wrap: readData spawns a fetch only for a position below `total`. The lock
  // is taken after this wait, so reads are not held up by the network.
  auto part = co_await servers::fill_part(core->files, core->key, at,
                                          servers::part_end(at, core->total - 1));
  if (!part) servers::log_remote_failure(core->key, part.error());
  std::lock_guard lock(core->mutex);
  core->fetching = false;
  // A failure ends the request; what was asked for is forgotten.
  if (!part) {
    core->failed = true;
  } else {
    for (auto& [index, bytes] : part->chunks) core->held[index] = std::move(bytes);
  }
  // The destructor clears this pointer under the same lock, so the device cannot vanish between
  // the check and the post.
  if (RemoteFileDevice* device = core->device) {
    QMetaObject::invokeMethod(
        device, [device] { Q_EMIT device->readyRead(); }, Qt::QueuedConnection);
  }
}

}  // namespace

RemoteFileDevice::RemoteFileDevice(servers::RemoteFiles& files, servers::FileKey key,
                                   servers::FilledPart first, QObject* parent)
    : QIODevice(parent),
      core_(std::make_shared<Core>(files, std::move(key), first.total, std::move(first.chunks))) {
  core_->device = this;
  // With Qt's own buffer, pos() could differ from the place readData has to read from.
  open(QIODevice::ReadOnly | QIODevice::Unbuffered);
}

RemoteFileDevice::~RemoteFileDevice() {
  std::lock_guard lock(core_->mutex);
  core_->device = nullptr;
}

qint64 RemoteFileDevice::size() const { return static_cast<qint64>(core_->total); }

qint64 RemoteFileDevice::readData(char* data, qint64 most) {
  const auto at = static_cast<std::uint64_t>(pos());
  std::lock_guard lock(core_->mutex);
  // A failure is final: even chunks still held are not served after it.
  if (at >= core_->total || core_->failed) return -1;
  const std::uint64_t index = at / kChunkBytes;
  std::shared_ptr<const std::string> chunk;
  if (auto it = core_->held.find(index); it != core_->held.end()) {
    chunk = it->second;
  } else if (auto kept = core_->files.chunks.chunk(core_->key, index)) {
    chunk = kept->data;
  }
  // `chunk` is a shared owner, so the bytes outlive the erase below.
  if (chunk) {
    // Chunks behind the reader are not read again unless it seeks back.
    core_->held.erase(core_->held.begin(), core_->held.lower_bound(index));
    const std::uint64_t offset = at - index * kChunkBytes;
    if (offset >= chunk->size()) return -1;
    // A read stops at its chunk's end; the next call continues in the following chunk.
    const auto n =
        std::min<std::uint64_t>(static_cast<std::uint64_t>(most), chunk->size() - offset);
    std::memcpy(data, chunk->data() + offset, n);
    return static_cast<qint64>(n);
  }
  // One fetch at a time: a read elsewhere meanwhile gets 0 and asks again after readyRead.
  if (!core_->fetching) {
    core_->fetching = true;
    runtime::spawn_background(fetch_for(core_, at));
  }
  return 0;
}

}  // namespace nolm::desktop
