/*
 * Turns inotify events into handler calls. create starts a thread that sleeps in poll on the
 * inotify descriptor and on an eventfd, which the destructor writes to end it. watch_folder runs
 * on its caller's thread and shares the folder map with the reader under a lock.
 */
#include "platform/file_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

namespace nolm::platform {

namespace {

// One save can match several of these, so the handler may get the same path repeatedly.
constexpr uint32_t kChanges =
    IN_CLOSE_WRITE | IN_MODIFY | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB;

std::string os_error(std::string_view what) {
  return std::string(what) + ": " + std::strerror(errno);
}

}  // namespace

struct FileWatcher::State {
  int inotify = -1;
  int wake = -1;  // written once to stop the thread
  Handler handler;
  std::mutex lock;
  std::map<int, std::string> folders;  // watch descriptor -> folder; guarded by lock
  std::thread reader;

  void read_events() {
    alignas(inotify_event) char buffer[16 * 1024];
    for (;;) {
      pollfd fds[2] = {{inotify, POLLIN, 0}, {wake, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Checked before reading, so a stop wins over events still queued.
      if (fds[1].revents) return;
      const ssize_t n = ::read(inotify, buffer, sizeof buffer);
      if (n <= 0) {
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        return;
      }
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        // Advanced before the lookup, so that `continue` moves on to the next record. `len` counts
        // the name with its padding.
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        std::string path;
        {
          std::lock_guard guard(lock);
          auto folder = folders.find(event->wd);
          // A queue overflow notice carries descriptor -1, which no folder has.
          if (folder == folders.end()) continue;
          path = folder->second;
        }
        if (event->len > 0) path += "/" + std::string(event->name);
        // Called with the lock released, so a handler may itself call watch_folder.
        handler(path);
      }
    }
  }
};

Result<std::unique_ptr<FileWatcher>> FileWatcher::create(Handler handler) {
  auto state = std::make_unique<State>();
  state->handler = std::move(handler);
  state->inotify = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (state->inotify < 0) return std::unexpected(os_error("could not start watching files"));
  state->wake = ::eventfd(0, EFD_CLOEXEC);
  if (state->wake < 0) {
    ::close(state->inotify);
    return std::unexpected(os_error("could not start watching files"));
  }
  // The State stays at its heap address when the unique_ptr moves, so the thread's pointer remains
  // valid.
  State* raw = state.get();
  state->reader = std::thread([raw] { raw->read_events(); });
  return std::unique_ptr<FileWatcher>(new FileWatcher(std::move(state)));
}

FileWatcher::FileWatcher(std::unique_ptr<State> state) : state_(std::move(state)) {}

FileWatcher::~FileWatcher() {
  const uint64_t one = 1;
  (void)!::write(state_->wake, &one, sizeof one);
  // Joined before the descriptors close, since the reader still uses them. The handler must not
  // destroy the watcher: the thread would join itself.
  state_->reader.join();
  ::close(state_->inotify);
  ::close(state_->wake);
}

Result<> FileWatcher::watch_folder(const std::string& folder) {
  const int wd = ::inotify_add_watch(state_->inotify, folder.c_str(), kChanges | IN_ONLYDIR);
  if (wd < 0) return std::unexpected(os_error("could not watch the folder"));
  std::lock_guard guard(state_->lock);
  // Watching a folder again yields the same descriptor, so its entry is replaced.
  state_->folders[wd] = folder;
  return Result<>{};
}

}  // namespace nolm::platform
