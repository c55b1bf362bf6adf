#pragma once
// Starting the real nolm-app / nolm-serve programs in tests, with a private
// NOLM_HOME, their standard error in a file, and curl against them.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/eventually.h"
#include "support/source_paths.h"
#include "support/temp_dir.h"

extern char** environ;

namespace nolm::testing {

inline std::string program_path(const std::string& name) {
  return std::string(NOLM_BINARY_DIR) + "/src/" + name;
}

// Never throws, also for a /proc file of a process that ends as it is read.
inline std::string slurp(const std::filesystem::path& path) { return read_file(path); }

// What a shell command prints on standard output, read to its end.
inline std::string run_text(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[1 << 16];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// How long endpoint_line waits for an answer. Longer than a server waits for
// the desktop app it hands a request to (two minutes), so a slow app gives
// the server's own answer rather than a cut or empty line.
inline constexpr int kEndpointAnswerSeconds = 180;

// One request line to the command-line endpoint "nolm.sock" in the data
// directory `home`, and the answer line back (empty, or cut short, when none
// came whole within kEndpointAnswerSeconds); none when the socket could not
// be reached.
inline std::optional<std::string> endpoint_line(const std::filesystem::path& home,
                                                const std::string& line) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = (home / "nolm.sock").string();
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  timeval limit{kEndpointAnswerSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const std::string out = line + "\n";
  for (size_t sent = 0; sent < out.size();) {
    ssize_t n = ::write(fd, out.data() + sent, out.size() - sent);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string answer;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
    if (answer.find('\n') != std::string::npos) break;
  }
  ::close(fd);
  return answer;
}

// An endpoint's answer line as JSON. A line that is not one whole JSON value
// (none came in time, or it was cut short) gives {"unreadable": line}: the
// test then fails on the answer it shows, where indexing a discarded value
// would throw.
inline nlohmann::json answer_json(const std::string& line) {
  nlohmann::json value = nlohmann::json::parse(line, nullptr, false);
  if (value.is_discarded()) return nlohmann::json{{"unreadable", line}};
  return value;
}

// This process's environment with `changes` applied (an empty optional removes).
// GoogleTest's shard of this program is not passed on: a test program run
// again with a filter (in a namespace of its own, as a second process) would
// run the tests of that shard of its filter only, often none.
inline std::vector<std::string> environment_with(
    const std::map<std::string, std::optional<std::string>>& changes) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    if (name == "GTEST_SHARD_INDEX" || name == "GTEST_TOTAL_SHARDS" ||
        name == "GTEST_SHARD_STATUS_FILE")
      continue;
    if (!changes.contains(name)) out.push_back(entry);
  }
  for (const auto& [name, value] : changes) {
    if (value) out.push_back(name + "=" + *value);
  }
  return out;
}

// A started program; killed (SIGKILL, with its process group when it leads
// one) and reaped when dropped if still running.
class Program {
 public:
  Program(pid_t pid, std::filesystem::path err, bool group = false)
      : pid_(pid), err_(std::move(err)), group_(group) {}
  Program(Program&& other) noexcept
      : pid_(std::exchange(other.pid_, -1)),
        status_(std::exchange(other.status_, std::nullopt)),
        err_(std::move(other.err_)),
        group_(other.group_) {}
  ~Program() {
    if (pid_ > 0) {
      group_ ? ::killpg(pid_, SIGKILL) : ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  pid_t pid() const { return pid_; }
  std::string stderr_text() const { return slurp(err_); }

  // Pauses the program (SIGSTOP) and waits until all of it has stopped: it is
  // taken by one of its threads, and the others go on serving until that
  // thread gets to run. False when it ended instead or did not stop in time.
  bool pause(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    if (pid_ <= 0 || ::kill(pid_, SIGSTOP) != 0) return false;
    bool stopped = false;
    eventually(
        [&] {
          int status = 0;
          pid_t r = ::waitpid(pid_, &status, WNOHANG | WUNTRACED);
          if (r != pid_) return false;
          if (WIFSTOPPED(status)) {
            stopped = true;
          } else {
            reaped(status);
          }
          return true;
        },
        limit, std::chrono::milliseconds(1));
    return stopped;
  }
  // Lets a stopped program go on; nothing once it has ended (kill(-1, …)
  // would signal every process).
  void resume() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
  }

  // A termination, as a user's stop sends: the program ends what it started
  // before it exits. The kill on drop follows when it did not end in time.
  void stop(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    wait(limit);
  }

  // The exit code, or 128 + the signal; -1 when it did not end in time or
  // never started. Once reaped, the status kept: waitpid(-1, …) would take
  // another child's.
  int wait(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    if (status_) return *status_;
    if (pid_ <= 0) return -1;
    // One look even with no time given: wait(0ms) asks whether it has ended.
    int code = -1;
    eventually(
        [&] {
          int status = 0;
          if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
          code = reaped(status);
          return true;
        },
        limit, std::chrono::milliseconds(5));
    return code;
  }

  // Waits until the file holds `text`.
  static bool wait_for_file_text(const std::filesystem::path& path, const std::string& text,
                                 std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return eventually([&] { return slurp(path).find(text) != std::string::npos; }, limit,
                      std::chrono::milliseconds(5));
  }

  // Waits until standard error holds `text`.
  bool wait_for_output(const std::string& text,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    return wait_for_file_text(err_, text, limit);
  }

 private:
  int reaped(int status) {
    pid_ = -1;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return *status_;
  }

  pid_t pid_;
  std::optional<int> status_;  // once reaped
  std::filesystem::path err_;
  bool group_ = false;  // leads a process group of its own
};

// Starts the program at `path` with `args`; standard input is /dev/null
// (or `input`, a descriptor the caller keeps), standard output and error go
// to `err`. With `own_group`, in a process group of its own, which goes with
// it (for a program that forks).
inline Program start_program_at(const std::string& path, const std::vector<std::string>& args,
                                const std::vector<std::string>& env,
                                const std::filesystem::path& err, bool own_group = false,
                                int input = -1) {
  std::vector<std::string> argv_text{path};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = env;
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (input >= 0) {
    posix_spawn_file_actions_adddup2(&actions, input, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 2, 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (own_group) {
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
  }
  pid_t pid = -1;
  if (posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return Program(pid, err, own_group);
}

// The same for `program`, a name under the build's src/.
inline Program start_program(const std::string& program, const std::vector<std::string>& args,
                             const std::vector<std::string>& env,
                             const std::filesystem::path& err) {
  return start_program_at(program_path(program), args, env, err);
}

// The port announced on standard error ("… listening on 127.0.0.1:PORT, home …").
inline std::optional<std::uint16_t> announced_port(const std::string& output) {
  std::string marker = "listening on 127.0.0.1:";
  auto at = output.find(marker);
  if (at == std::string::npos) return std::nullopt;
  return static_cast<std::uint16_t>(std::stoi(output.substr(at + marker.size())));
}

struct CurlResult {
  int exit_code = -1;
  std::string out;  // with -i: status line, headers and body
};

// Runs curl without a shell; `args` come after "-s".
inline CurlResult curl(const std::vector<std::string>& args, const std::filesystem::path& scratch) {
  std::vector<std::string> argv_text{"/usr/bin/curl", "-s", "--max-time", "30"};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::filesystem::path out = scratch / "curl.out";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  CurlResult result;
  if (posix_spawn(&pid, argv_text[0].c_str(), &actions, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    pid_t got = -1;
    do {
      got = ::waitpid(pid, &status, 0);
    } while (got < 0 && errno == EINTR);
    // A status lost to another reaper is no success.
    if (got == pid) result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  result.out = slurp(out);
  return result;
}

}  // namespace nolm::testing
