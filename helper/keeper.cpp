#include "keeper.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

extern char** environ;

namespace nolm::helper {
namespace {

constexpr int kStartFailed = 127;
// What others may send the keeper in place of its agent.
constexpr int kPassedOn[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};
// A process forked while the others are ended turns up in a later round.
constexpr int kEndRounds = 500;
constexpr useconds_t kRoundPause = 10'000;
// How long an agent that ended with processes left below it may be ahead of
// the signs of its server's end.
constexpr int kServerEndGraceMs = 200;

std::optional<long> number(std::string_view text) {
  long value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

void write_all(int fd, const void* data, size_t size) {
  const char* at = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, at, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    at += n;
    size -= static_cast<size_t>(n);
  }
}

void report(int fd, int error, pid_t pid) {
  const std::int32_t words[2] = {error, static_cast<std::int32_t>(pid)};
  write_all(fd, words, sizeof words);
}

std::string read_file(const std::string& path) {
  std::string text;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

// Every live process below `root`, by the parent links in /proc.
std::vector<pid_t> descendants_of(pid_t root) {
  std::unordered_map<pid_t, std::vector<pid_t>> children;
  DIR* proc = ::opendir("/proc");
  if (!proc) return {};
  while (const dirent* entry = ::readdir(proc)) {
    auto pid = number(entry->d_name);
    if (!pid) continue;
    // "PID (COMM) STATE PPID …", COMM being any bytes but the last ")".
    const std::string stat = read_file("/proc/" + std::string(entry->d_name) + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 4 >= stat.size()) continue;
    const char state = stat[close + 2];
    if (state == 'Z' || state == 'X') continue;
    const size_t start = close + 4;
    auto parent = number(std::string_view(stat).substr(start, stat.find(' ', start) - start));
    if (parent) children[static_cast<pid_t>(*parent)].push_back(static_cast<pid_t>(*pid));
  }
  ::closedir(proc);
  std::vector<pid_t> below;
  std::vector<pid_t> next{root};
  while (!next.empty()) {
    pid_t pid = next.back();
    next.pop_back();
    auto found = children.find(pid);
    if (found == children.end()) continue;
    for (pid_t child : found->second) {
      below.push_back(child);
      next.push_back(child);
    }
    children.erase(found);
  }
  return below;
}

void reap_ended() {
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

// Whether the process's environment holds `entry` ("NAME=VALUE") exactly.
bool carries(pid_t pid, const std::string& entry) {
  const std::string environment = read_file("/proc/" + std::to_string(pid) + "/environ");
  for (size_t at = 0; at < environment.size();) {
    size_t end = environment.find('\0', at);
    if (end == std::string::npos) end = environment.size();
    if (environment.compare(at, end - at, entry) == 0) return true;
    at = end + 1;
  }
  return false;
}

// The orphans of the agent's tree come to a subreaper, so all of it is
// below: what lacks the mark is ended round by round until none is left.
void end_unmarked_below(pid_t agent, const std::string& mark) {
  ::kill(agent, SIGKILL);
  for (int round = 0; round < kEndRounds; ++round) {
    reap_ended();
    bool ended = false;
    for (pid_t pid : descendants_of(::getpid())) {
      if (pid != agent && !mark.empty() && carries(pid, mark)) continue;
      ::kill(pid, SIGKILL);
      ended = true;
    }
    if (!ended) return;
    ::usleep(kRoundPause);
  }
}

// This process's own entry of the variable `name`; empty when it has none.
std::string own_entry(std::string_view name) {
  if (name.empty()) return {};
  for (char** entry = environ; *entry; ++entry) {
    std::string_view text(*entry);
    if (text.size() > name.size() && text.starts_with(name) && text[name.size()] == '=')
      return std::string(text);
  }
  return {};
}

// Ends this process as the agent ended. A signal is raised on the keeper
// itself, without a core file of its own.
[[noreturn]] void end_as(int status) {
  if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
  const int signal = WIFSIGNALED(status) ? WTERMSIG(status) : SIGKILL;
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  ::signal(signal, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(signal);
  ::_exit(128 + signal);
}

}  // namespace

int run_keeper(int argc, char** argv) {
  if (argc < 8 || std::string_view(argv[5]) != "--") return 2;
  auto server = number(argv[2]);
  auto report_number = number(argv[3]);
  if (!server || !report_number || *server <= 0 || *report_number < 0) return 2;
  const int report_fd = static_cast<int>(*report_number);
  const std::string mark = own_entry(argv[4]);
  ::fcntl(report_fd, F_SETFD, FD_CLOEXEC);
  // Opened before the parent is checked, so the descriptor is the server's
  // even when the server ends right here.
  const int server_fd = static_cast<int>(::syscall(SYS_pidfd_open, *server, 0));
  if (server_fd < 0 || ::getppid() != *server) return kStartFailed;
  // Without it the orphans go past the keeper, as they would without one.
  (void)::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);

  sigset_t watched, before;
  sigemptyset(&watched);
  sigaddset(&watched, SIGCHLD);
  for (int signal : kPassedOn) sigaddset(&watched, signal);
  ::sigprocmask(SIG_BLOCK, &watched, &before);
  const int signals = ::signalfd(-1, &watched, SFD_CLOEXEC);
  int check[2];
  if (signals < 0 || ::pipe2(check, O_CLOEXEC) != 0) {
    report(report_fd, errno, 0);
    return kStartFailed;
  }

  const pid_t keeper = ::getpid();
  const pid_t agent = ::fork();
  if (agent < 0) {
    report(report_fd, errno, 0);
    return kStartFailed;
  }
  if (agent == 0) {
    // Ended with the keeper, whoever ends it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    if (::getppid() != keeper) ::_exit(kStartFailed);
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
    ::close(check[0]);
    ::execve(argv[6], argv + 7, environ);
    const int error = errno;
    write_all(check[1], &error, sizeof error);
    ::_exit(kStartFailed);
  }
  ::close(check[1]);
  int error = 0;
  ssize_t got = 0;
  do {
    got = ::read(check[0], &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  ::close(check[0]);
  if (got == static_cast<ssize_t>(sizeof error)) {
    report(report_fd, error, 0);
    ::waitpid(agent, nullptr, 0);
    return kStartFailed;
  }
  report(report_fd, 0, agent);
  // The agent alone holds the streams now: each ends when the agent's does.
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  for (int fd = 0; fd < 3 && null >= 0; ++fd) ::dup2(null, fd);
  if (null > 2) ::close(null);

  // The server's end: its exit, or its end of the report, which it keeps
  // open while it lives and loses with its descriptors, before its exit
  // shows (the agent may see its own pipes close and end first).
  auto server_gone = [&](int wait_ms) {
    pollfd server[2] = {{server_fd, POLLIN, 0}, {report_fd, 0, 0}};
    while (::poll(server, 2, wait_ms) < 0 && errno == EINTR) {
    }
    return server[0].revents != 0 || server[1].revents != 0;
  };
  for (;;) {
    pollfd watch[3] = {{signals, POLLIN, 0}, {server_fd, POLLIN, 0}, {report_fd, 0, 0}};
    if (::poll(watch, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (watch[1].revents != 0 || watch[2].revents != 0) {
      end_unmarked_below(agent, mark);
      return 1;
    }
    if (watch[0].revents == 0) continue;
    signalfd_siginfo info{};
    if (::read(signals, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
    if (info.ssi_signo != SIGCHLD) {
      ::kill(agent, static_cast<int>(info.ssi_signo));
      continue;
    }
    int status = 0;
    for (pid_t ended; (ended = ::waitpid(-1, &status, WNOHANG)) > 0;) {
      if (ended != agent) continue;
      // An agent that ended as its server did (its pipes closed) leaves the
      // rest to the keeper. A killed one did not end by itself, and with
      // nothing left below there is nothing to wait for.
      const bool by_itself = !(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
      const bool waits = by_itself && !descendants_of(keeper).empty();
      if (server_gone(waits ? kServerEndGraceMs : 0)) {
        end_unmarked_below(agent, mark);
        return 1;
      }
      end_as(status);
    }
  }
  // No watch is left: the keeper can only wait for the agent.
  int status = 0;
  while (::waitpid(agent, &status, 0) < 0 && errno == EINTR) {
  }
  end_as(status);
}

}  // namespace nolm::helper
