#include "platform/chromium_pipe.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "runtime/os_error.h"

extern char** environ;

namespace nolm::platform {
namespace {

using runtime::os_error_text;

// Where --remote-debugging-pipe makes Chromium read commands and write
// messages on Linux; the switch naming other descriptors is Windows-only.
constexpr int kChromiumCommandFd = 3;
constexpr int kChromiumEventFd = 4;

// A write after Chromium has gone must fail with EPIPE, not end Nolm.
void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL)
      signal(SIGPIPE, SIG_IGN);
  });
}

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

// A copy above 4, so placing the two ends on 3 and 4 in the child cannot
// overwrite one with the other, and dup2 never meets an end already in place.
Result<PipeEnd> above_chromium_fds(const PipeEnd& end) {
  int fd = fcntl(end.get(), F_DUPFD_CLOEXEC, kChromiumEventFd + 1);
  if (fd < 0)
    return std::unexpected(with_cause("could not hand Chromium its pipe", os_error_text(errno)));
  return PipeEnd(fd);
}

struct FileActions {
  FileActions() { posix_spawn_file_actions_init(&value); }
  ~FileActions() { posix_spawn_file_actions_destroy(&value); }
  posix_spawn_file_actions_t value;
};

struct SpawnAttributes {
  SpawnAttributes() { posix_spawnattr_init(&value); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&value); }
  posix_spawnattr_t value;
};

std::vector<char*> c_strings(const std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (const auto& text : texts) out.push_back(const_cast<char*>(text.c_str()));
  out.push_back(nullptr);
  return out;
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

ChromiumProcess& ChromiumProcess::operator=(ChromiumProcess&& other) noexcept {
  if (this == &other) return *this;
  if (pid_ > 0) {
    (void)kill();
    (void)wait();
  }
  pid_ = std::exchange(other.pid_, -1);
  return *this;
}

ChromiumProcess::~ChromiumProcess() {
  if (pid_ <= 0) return;
  (void)kill();
  (void)wait();
}

Result<int> ChromiumProcess::wait() {
  if (pid_ <= 0) return std::unexpected(std::string("chromium has already been reaped"));
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0) {
    if (errno == EINTR) continue;
    return std::unexpected(with_cause("could not wait for Chromium", os_error_text(errno)));
  }
  pid_ = -1;
  return status;
}

Result<void> ChromiumProcess::kill() {
  if (pid_ <= 0) return {};
  // A child that has ended but is not reaped yet is still signalled fine.
  if (::kill(pid_, SIGKILL) == 0 || errno == ESRCH) return {};
  return std::unexpected(with_cause("could not kill Chromium", os_error_text(errno)));
}

Result<DevToolsPipe> spawn_with_devtools_pipe(ChromiumCommand command) {
  Pipe commands = TRY(make_pipe());
  Pipe events = TRY(make_pipe());

  command.args.push_back("--remote-debugging-pipe");

  PipeEnd child_in = TRY(above_chromium_fds(commands.read));
  PipeEnd child_out = TRY(above_chromium_fds(events.write));
  commands.read = PipeEnd();
  events.write = PipeEnd();

  FileActions actions;
  SpawnAttributes attributes;
  int failed = posix_spawn_file_actions_adddup2(&actions.value, child_in.get(), kChromiumCommandFd);
  if (!failed)
    failed = posix_spawn_file_actions_adddup2(&actions.value, child_out.get(), kChromiumEventFd);
  if (failed)
    return std::unexpected(with_cause("could not hand Chromium its pipe", os_error_text(failed)));

  // An ignored SIGPIPE would survive the exec; Chromium gets the default.
  ignore_sigpipe();
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes.value, &defaults);
  posix_spawnattr_setflags(&attributes.value, POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv;
  argv.reserve(command.args.size() + 1);
  argv.push_back(command.program);
  for (auto& arg : command.args) argv.push_back(std::move(arg));
  auto c_argv = c_strings(argv);
  std::vector<char*> c_env;
  if (command.env) c_env = c_strings(*command.env);

  pid_t pid = 0;
  failed = posix_spawnp(&pid, command.program.c_str(), &actions.value, &attributes.value,
                        c_argv.data(), command.env ? c_env.data() : environ);
  if (failed) return std::unexpected(with_cause("could not start Chromium", os_error_text(failed)));

  // child_in and child_out close here: Chromium holds the only copies.
  return DevToolsPipe{ChromiumProcess(pid), std::move(commands.write), std::move(events.read)};
}

}  // namespace nolm::platform
