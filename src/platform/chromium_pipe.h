#pragma once
// Starting a headless Chromium that speaks the DevTools protocol over a pair
// of pipes instead of a port.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "runtime/child_process.h"

namespace nolm::platform {

// An agent's browser makes no calls of its own: no background fetches,
// sync, component updates, crash reports or link pings (Debian's own
// launcher passes the same).
inline constexpr const char* kQuietChromiumFlags[] = {
    "--disable-background-networking", "--disable-sync", "--disable-component-update",
    "--disable-breakpad", "--no-pings"};

// The prepared command of one Chromium: its executable (a path, or a bare
// name found on PATH), its profile and switches.
struct ChromiumCommand {
  std::string program;
  std::vector<std::string> args;
  // NAME=VALUE entries; none keeps this process's environment.
  std::optional<std::vector<std::string>> env;
  runtime::Stdio std_in = runtime::Stdio::inherit();
  runtime::Stdio std_out = runtime::Stdio::inherit();
  runtime::Stdio std_err = runtime::Stdio::inherit();
  // A group of its own lets one signal end Chromium's helpers too.
  runtime::ProcessGroup group = runtime::ProcessGroup::inherit;
  bool die_with_parent = false;
};

// One end of a pipe, closed when dropped.
class PipeEnd {
 public:
  PipeEnd() = default;
  explicit PipeEnd(int fd) : fd_(fd) {}
  PipeEnd(PipeEnd&& other) noexcept : fd_(other.release()) {}
  PipeEnd& operator=(PipeEnd&& other) noexcept;
  ~PipeEnd();

  int get() const { return fd_; }
  // Hands the descriptor over (to an asio stream, say).
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// The started Chromium. Dropping it while Chromium runs kills and reaps it.
struct DevToolsPipe {
  runtime::ChildProcess process;  // killed and reaped when dropped
  PipeEnd writer;                 // protocol messages to Chromium
  PipeEnd reader;                 // Chromium's messages
};

// Appends "--remote-debugging-pipe" and starts Chromium with the command
// pipe's read end as its descriptor 3 and the event pipe's write end as its
// descriptor 4, where that switch makes it read and write. Chromium holds the
// only copies of its ends, so its exit ends the reader's stream.
// The ends are close-on-exec in Nolm and placed only in Chromium by the
// start itself, so there is no inheritance to mark or reset.
// Errors: pipe creation as the OS error; "could not start Chromium: …".
// Nothing stays open or running on failure.
Result<DevToolsPipe> spawn_with_pipes(ChromiumCommand command);

}  // namespace nolm::platform
