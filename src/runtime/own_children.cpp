/*
 * Counts the pids of children this process noted and reaps the others it finds under /proc. A
 * starter holds the shared side of `spawns` until its pid is noted and a reaping pass holds it
 * exclusively, so the pass meets a new child either already noted or not at all. The pid table has
 * a mutex of its own, which lets both sides use it while they hold `spawns`.
 */
#include "runtime/own_children.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <mutex>
#include <string>
#include <unordered_map>

namespace nolm::runtime {
namespace {

struct Registry {
  // Shared by starters, exclusive for a reaping pass.
  std::shared_mutex spawns;
  std::mutex lock;
  // Pid -> how many noted children carry it (a pid reused before its
  // first owner forgot it is counted twice). Guarded by lock.
  std::unordered_map<int, int> own;
};

Registry& registry() {
  // Never deleted, so it stays usable for code that runs during process exit.
  static auto* r = new Registry;
  return *r;
}

std::string read_small_file(const std::string& path) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// The children of every thread of this process (orphans go to any of them).
std::vector<int> current_children() {
  std::vector<int> out;
  DIR* tasks = ::opendir("/proc/self/task");
  if (!tasks) return out;
  while (dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    // A thread that ended since readdir() named it reads as empty text and adds nothing.
    std::string text =
        read_small_file(std::string("/proc/self/task/") + entry->d_name + "/children");
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end) {
      int pid = 0;
      auto [next, ec] = std::from_chars(p, end, pid);
      if (ec == std::errc()) out.push_back(pid);
      // from_chars skips no blanks: on "12 34" it reads 12 and stops at the space, consumes
      // nothing there, so p steps over it and 34 is read next.
      p = next == p ? p + 1 : next;
    }
  }
  ::closedir(tasks);
  return out;
}

}  // namespace

std::shared_lock<std::shared_mutex> hold_spawns() { return std::shared_lock(registry().spawns); }

void note_own_child(int pid) {
  std::lock_guard guard(registry().lock);
  ++registry().own[pid];
}

void forget_own_child(int pid) {
  std::lock_guard guard(registry().lock);
  auto it = registry().own.find(pid);
  if (it == registry().own.end()) return;
  // Noted twice, a pid stays an own child after the first forget (2 to 1); at 0 the entry must go,
  // since is_own_child() tests only for presence.
  if (--it->second == 0) registry().own.erase(it);
}

bool is_own_child(int pid) {
  std::lock_guard guard(registry().lock);
  return registry().own.contains(pid);
}

bool become_child_subreaper() { return ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0; }

std::vector<int> reap_adopted_children() {
  std::unique_lock hold(registry().spawns);
  std::vector<int> reaped;
  for (int pid : current_children()) {
    if (is_own_child(pid)) continue;
    int status = 0;
    pid_t got = 0;
    do {
      // WNOHANG answers 0 for a child still running, so the pass does not block starters while it
      // waits.
      got = ::waitpid(pid, &status, WNOHANG);
    } while (got < 0 && errno == EINTR);
    if (got == pid) reaped.push_back(pid);
  }
  return reaped;
}

}  // namespace nolm::runtime
