#pragma once
// Changes to the entries directly inside watched folders (not recursive),
// reported on a reader thread of the watcher's own. The Linux form of the
// desktop's folder watcher, over inotify.

#include <functional>
#include <memory>
#include <string>

#include "base/result.h"

namespace nolm::platform {

class FileWatcher {
 public:
  // Called on the watcher's thread with the full path of each changed entry.
  using Handler = std::function<void(const std::string& path)>;

  static Result<std::unique_ptr<FileWatcher>> create(Handler handler);
  // Stops the thread; no call of the handler is running or comes after.
  ~FileWatcher();
  FileWatcher(const FileWatcher&) = delete;
  FileWatcher& operator=(const FileWatcher&) = delete;

  Result<> watch_folder(const std::string& folder);

 private:
  struct State;
  explicit FileWatcher(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace nolm::platform
