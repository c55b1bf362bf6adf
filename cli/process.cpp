/*
 * Starts outside programs with posix_spawnp and waits for each before returning, so callers get a
 * finished result, not a process to look after. The runners differ in where the child's streams
 * go: a pipe read to its end, /dev/null, or the client's own output. File actions set this up in
 * the child, leaving the client's descriptors alone. Failures come back in the returned value, and
 * run_quiet narrows a captured run to its usable text.
 */
#include "cli/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "base/os_error.h"
#include "base/unicode.h"

extern char** environ;

namespace nolm::cli {

namespace {

// The pointers borrow from `texts`, which must outlive the spawn call unchanged. The closing null
// marks the end of the list: {"git", "worktree"} gives three entries.
std::vector<char*> pointers(const std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (const auto& t : texts) out.push_back(const_cast<char*>(t.c_str()));
  out.push_back(nullptr);
  return out;
}

int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    // A signal handler cut the wait short and the child still has to be reaped, so wait again.
    // Other errors give -1, which callers must rule out before using the WIF macros.
    if (errno != EINTR) return -1;
  }
  return status;
}

}  // namespace

Captured run_captured(const std::vector<std::string>& argv,
                      std::optional<std::chrono::milliseconds> limit) {
  Captured result;
  if (argv.empty()) return result;
  int out[2];
  // Close-on-exec keeps both pipe ends out of the program; the copy that dup2 makes at 1 doesn't
  // inherit the flag and stays open.
  if (::pipe2(out, O_CLOEXEC) != 0) return result;
  std::vector<char*> args = pointers(argv);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return result;
  }
  result.started = true;
  // Without a limit this deadline is never looked at.
  const auto deadline = std::chrono::steady_clock::now() + limit.value_or(std::chrono::hours(0));
  bool late = false;
  char buffer[8192];
  while (true) {
    if (limit) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd ready{out[0], POLLIN, 0};
      // The time left is worked out anew each round, so steady output can't stretch the limit.
      // With 500 ms allowed and 480 gone, poll waits at most 20. At zero or below poll is skipped,
      // as a negative timeout would wait forever.
      const int polled = left.count() > 0 ? ::poll(&ready, 1, static_cast<int>(left.count())) : 0;
      if (polled < 0 && errno == EINTR) continue;
      if (polled == 0) {
        late = true;
        ::kill(pid, SIGKILL);
        break;
      }
    }
    ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // End of file comes once every write end is closed, which is why the parent closed its own
    // right after the spawn.
    if (n <= 0) break;
    result.out.append(buffer, static_cast<size_t>(n));
  }
  ::close(out[0]);
  const int status = wait_for(pid);
  // A late run keeps exit_code at -1 but also keeps the output read so far.
  if (!late && status >= 0 && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

std::optional<std::string> run_quiet(const std::vector<std::string>& argv) {
  Captured run = run_captured(argv);
  if (run.exit_code != 0) return std::nullopt;
  std::string text(trim_white_space(utf8_lossy(run.out)));
  if (text.empty()) return std::nullopt;
  return text;
}

bool run_silent(const std::vector<std::string>& argv) {
  if (argv.empty()) return false;
  std::vector<char*> args = pointers(argv);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  const int status = wait_for(pid);
  return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string end_reason(const Ended& ended) {
  if (ended.start_error) return *ended.start_error;
  if (ended.signal != 0) return "signal " + std::to_string(ended.signal);
  return "exit code: " + std::to_string(ended.exit_code);
}

Ended run_attached(const std::vector<std::string>& argv, int stdin_fd,
                   const std::vector<std::string>* env) {
  Ended ended;
  if (argv.empty()) {
    ended.start_error = "no program";
    return ended;
  }
  std::vector<char*> args = pointers(argv);
  std::vector<char*> envp;
  // A null `env` passes on the client's environment, while an empty vector gives the child an
  // empty one.
  if (env) envp = pointers(*env);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdin_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  pid_t pid = -1;
  const int rc =
      ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    // posix_spawnp returns its error number, so the text comes from `rc`, not errno.
    ended.start_error = os_error_text(rc);
    return ended;
  }
  const int status = wait_for(pid);
  if (status < 0) {
    // errno is still waitpid's here. Setting start_error makes succeeded() false for a failed wait
    // too.
    ended.start_error = os_error_text(errno);
  } else if (WIFEXITED(status)) {
    ended.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    ended.signal = WTERMSIG(status);
  }
  return ended;
}

}  // namespace nolm::cli
