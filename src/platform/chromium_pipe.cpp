#include "platform/chromium_pipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "runtime/os_error.h"
#include "runtime/runtime.h"

namespace nolm::platform {
namespace {

using runtime::os_error_text;

// Where --remote-debugging-pipe makes Chromium read commands and write
// messages on Linux; the switch naming other descriptors is Windows-only.
constexpr int kChromiumCommandFd = 3;
constexpr int kChromiumEventFd = 4;

struct Pipe {
  PipeEnd read;
  PipeEnd write;
};

Result<Pipe> make_pipe() {
  int fds[2];
  // Close-on-exec from the start: no other child started meanwhile, on any
  // thread, can inherit an end.
  if (pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(os_error_text(errno));
  return Pipe{PipeEnd(fds[0]), PipeEnd(fds[1])};
}

}  // namespace

PipeEnd& PipeEnd::operator=(PipeEnd&& other) noexcept {
  if (this == &other) return *this;
  if (fd_ >= 0) ::close(fd_);
  fd_ = other.release();
  return *this;
}

PipeEnd::~PipeEnd() {
  if (fd_ >= 0) ::close(fd_);
}

Result<DevToolsPipe> spawn_with_pipes(ChromiumCommand command) {
  Pipe commands = TRY(make_pipe());
  Pipe events = TRY(make_pipe());

  runtime::Command child;
  child.argv.reserve(command.args.size() + 2);
  child.argv.push_back(command.program);
  for (auto& arg : command.args) child.argv.push_back(std::move(arg));
  child.argv.push_back("--remote-debugging-pipe");
  child.env = command.env ? runtime::Environment(*command.env) : runtime::Environment::current();
  child.std_in = command.std_in;
  child.std_out = command.std_out;
  child.std_err = command.std_err;
  child.group = command.group;
  child.die_with_parent = command.die_with_parent;
  child.extra_fds = {{commands.read.get(), kChromiumCommandFd},
                     {events.write.get(), kChromiumEventFd}};

  // The runtime ignores SIGPIPE once descriptors are handed over, so a write
  // after Chromium has gone fails with EPIPE instead of ending Nolm.
  auto process = runtime::ChildProcess::spawn(runtime::Runtime::global().executor(), child);
  if (!process) {
    // The runtime names the program; the cause is ours to word.
    return std::unexpected(with_cause("could not start Chromium", process.error().reason()));
  }
  // Chromium holds the only other copies of its two ends once ours close here.
  return DevToolsPipe{std::move(*process), std::move(commands.write), std::move(events.read)};
}

}  // namespace nolm::platform
