// nolm-test-run: CTest starts every test through this program, so that no
// process a test starts outlives it.
//
//   nolm-test-run PROGRAM ARGS...   runs the test; its exit status is ours
//   nolm-test-run --left [SUITE]    fails (and ends them) when processes
//                                   that tests of this CTest run (or of
//                                   SUITE) started run on
//
// The test runs below a supervisor that is the reaper of every orphan under
// it, in a process group of its own, with a parent-death signal. When the
// test ends, or the supervisor is told to stop, or CTest's time-out kills
// this program (the supervisor's parent-death signal), the supervisor kills
// the test's group and then every process still below it, daemons included,
// and says which processes the test left running. Every process a test
// starts inherits NOLM_TEST_SUITE naming the build folder and the CTest
// process, by which the check at the end of the run finds any that got away
// all the same; a second CTest run in the same folder (a developer's `ctest
// -R` beside a full run) has a mark of its own, so neither ends the other's.
//
// The test sees only a world of its own: HOME, XDG_RUNTIME_DIR and TMPDIR
// are folders made for it (the other XDG folders are unset, so they follow
// HOME, its own or one the test sets), removed when it ends. Nothing of the
// user's home, where a developer's agents and settings live, reaches it.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <dirent.h>
#include <fcntl.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/source_paths.h"

namespace {

// CTest starts each test, and the check, as its own child.
const std::string kSuite =
    std::string("NOLM_TEST_SUITE=") + NOLM_BINARY_DIR + ":" + std::to_string(::getppid());

struct Process {
  pid_t pid;
  pid_t parent;
  char state;
  std::string name;
};

// A /proc file read whole, or what was read before it went away: a process
// that ends while it is read fails the read with ESRCH, which a stream's
// buffer throws out of an iterator.
std::string read_proc_file(const std::string& path) {
  std::string text;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buffer, static_cast<size_t>(got));
  }
  ::close(fd);
  return text;
}

std::vector<Process> process_table() {
  std::vector<Process> out;
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  while (dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (*end != '\0' || pid <= 0) continue;
    std::string text = read_proc_file(std::string("/proc/") + entry->d_name + "/stat");
    // "pid (name) state ppid …"; the name may hold blanks and parentheses.
    auto open = text.find('(');
    auto close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 > text.size())
      continue;
    std::istringstream rest(text.substr(close + 2));
    char state = '?';
    long parent = 0;
    rest >> state >> parent;
    out.push_back({static_cast<pid_t>(pid), static_cast<pid_t>(parent), state,
                   text.substr(open + 1, close - open - 1)});
  }
  ::closedir(proc);
  return out;
}

std::vector<Process> descendants_of(pid_t root) {
  std::vector<Process> table = process_table();
  std::multimap<pid_t, const Process*> children;
  for (const auto& p : table) children.emplace(p.parent, &p);
  std::vector<Process> out;
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    pid_t parent = todo.back();
    todo.pop_back();
    auto [first, last] = children.equal_range(parent);
    for (auto it = first; it != last; ++it) {
      out.push_back(*it->second);
      todo.push_back(it->second->pid);
    }
  }
  return out;
}

// Kills every process below this one and reaps those that come to it, until
// it has no child left. Answers the ones that were still running.
std::vector<Process> end_everything_below(pid_t group) {
  if (group > 0) ::kill(-group, SIGKILL);
  std::vector<Process> ended;
  std::set<pid_t> seen;
  for (;;) {
    for (const auto& p : descendants_of(::getpid())) {
      if (p.state != 'Z' && seen.insert(p.pid).second) ended.push_back(p);
      ::kill(p.pid, SIGKILL);
    }
    pid_t reaped;
    while ((reaped = ::waitpid(-1, nullptr, WNOHANG)) > 0) {
    }
    if (reaped < 0 && errno == ECHILD) return ended;
    ::usleep(1000);
  }
}

// Ends this process by `sig`, as the test ended, so CTest names the signal.
void die_of(int sig) {
  rlimit none{0, 0};
  ::setrlimit(RLIMIT_CORE, &none);
  ::signal(sig, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(sig);
}

// The folders of one test's world, below a fresh folder in the temporary
// folder the runner was given.
struct World {
  std::filesystem::path root;
  std::filesystem::path home() const { return root / "home"; }
  std::filesystem::path runtime() const { return root / "run"; }
  std::filesystem::path temp() const { return root / "tmp"; }
};

std::optional<World> make_world() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base == '/' ? base : "/tmp") + "/nolm-run-XXXXXX";
  if (!::mkdtemp(pattern.data())) {
    std::perror("nolm-test-run: mkdtemp");
    return std::nullopt;
  }
  World world{pattern};
  for (const auto& folder : {world.home(), world.runtime(), world.temp()}) {
    if (::mkdir(folder.c_str(), 0700) != 0) {
      std::perror("nolm-test-run: mkdir");
      return std::nullopt;
    }
  }
  // The temporary folder is open as /tmp is: a test that runs a program as
  // another user gives it a folder of its own in there.
  ::chmod(world.root.c_str(), 0711);
  ::chmod(world.temp().c_str(), 01777);
  return world;
}

// Removes the world whatever a test left in it: folders it made unreadable
// or unwritable are opened up first.
void remove_world(const World& world) {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(
           world.root, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code ignored;
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) ::chmod(it->path().c_str(), 0700);
  }
  ::chmod(world.root.c_str(), 0700);
  fs::remove_all(world.root, ec);
  if (ec)
    std::fprintf(stderr, "nolm-test-run: could not remove %s: %s\n", world.root.c_str(),
                 ec.message().c_str());
}

void enter_world(const World& world) {
  ::setenv("HOME", world.home().c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", world.runtime().c_str(), 1);
  ::setenv("TMPDIR", world.temp().c_str(), 1);
  for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"})
    ::unsetenv(name);
  // Mesa, with no XDG_CACHE_HOME, keeps its shader cache in the passwd entry's
  // home, not HOME's: a window or browser drawn by llvmpipe wrote the real one.
  // It makes only the last folder of the path, and says so on stderr when it
  // cannot, so the cache sits directly in the world.
  ::setenv("MESA_SHADER_CACHE_DIR", (world.root / "mesa_shader_cache").c_str(), 1);
}

[[noreturn]] void run_test(char** argv, const sigset_t& old_mask, pid_t supervisor,
                           const World& world) {
  ::sigprocmask(SIG_SETMASK, &old_mask, nullptr);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != supervisor) ::_exit(126);
  ::setpgid(0, 0);
  ::putenv(const_cast<char*>(kSuite.c_str()));
  enter_world(world);
  // A server that links to another machine reads the published release list;
  // in a test it reads a loopback port nothing listens on unless the test
  // names a source of its own, so no test reaches the internet for it.
  ::setenv("NOLM_RELEASES_API", "http://127.0.0.1:9", 0);
  // The servers a test starts take a port of the system's choosing, never
  // 7317, where the user's own server (or another test's) listens.
  ::setenv("NOLM_USUAL_PORT", "0", 0);
  ::execvp(argv[0], argv);
  std::fprintf(stderr, "nolm-test-run: could not start %s: %s\n", argv[0], std::strerror(errno));
  ::_exit(127);
}

double wall_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9;
}

// One line for the check of files left outside the suite's folders
// (tests/scripts/outside_files), which names the tests that ran when a file
// changed: start and end in seconds since the epoch, then the command line.
// Kept only while that check's start has made the log.
void note_run(double started, char** argv) {
  const std::string log = std::string(NOLM_BINARY_DIR) + "/Testing/test-runs.log";
  int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return;
  std::string line = std::to_string(started) + " " + std::to_string(wall_seconds());
  for (char** arg = argv; *arg; ++arg) line += std::string(" ") + *arg;
  line += "\n";
  // One write: lines of tests that end together do not interleave.
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

// The supervisor: runs the test, then ends whatever it left.
[[noreturn]] void supervise(char** argv, pid_t parent) {
  sigset_t watched;
  sigemptyset(&watched);
  for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&watched, sig);
  sigset_t old_mask;
  ::sigprocmask(SIG_BLOCK, &watched, &old_mask);
  // CTest's time-out kills our parent: this signal is how we learn of it.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != parent) ::_exit(128 + SIGTERM);
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);

  const double started = wall_seconds();
  std::optional<World> world = make_world();
  if (!world) ::_exit(127);
  pid_t self = ::getpid();
  pid_t test = ::fork();
  if (test < 0) {
    std::perror("nolm-test-run: fork");
    ::_exit(127);
  }
  if (test == 0) run_test(argv, old_mask, self, *world);
  ::setpgid(test, test);  // also here, so the group exists before any kill

  int status = -1;
  int killed_by = 0;  // the signal that ended the test
  bool stopped = false;
  while (status < 0) {
    int sig = 0;
    if (::sigwait(&watched, &sig) != 0) continue;
    if (sig != SIGCHLD) {
      status = 128 + sig;
      stopped = true;
      break;
    }
    int raw = 0;
    pid_t reaped;
    while ((reaped = ::waitpid(-1, &raw, WNOHANG)) > 0) {
      if (reaped != test) continue;  // an orphan that ended below us
      status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      if (WIFSIGNALED(raw)) killed_by = WTERMSIG(raw);
    }
  }
  std::vector<Process> left = end_everything_below(test);
  if (!left.empty()) {
    std::string names;
    for (const auto& p : left) names += " " + std::to_string(p.pid) + " (" + p.name + ")";
    std::fprintf(stderr, "nolm-test-run: %s; ended what it left running:%s\n",
                 stopped ? "stopped before the test ended" : "the test ended", names.c_str());
  }
  remove_world(*world);
  note_run(started, argv);
  if (killed_by) die_of(killed_by);
  ::_exit(status);
}

std::string command_line(pid_t pid) {
  std::string text = read_proc_file("/proc/" + std::to_string(pid) + "/cmdline");
  for (char& c : text)
    if (c == '\0') c = ' ';
  return text;
}

bool carries(pid_t pid, const std::string& marker) {
  std::istringstream in(read_proc_file("/proc/" + std::to_string(pid) + "/environ"));
  std::string entry;
  while (std::getline(in, entry, '\0'))
    if (entry == marker) return true;
  return false;
}

int check_left(const std::string& marker) {
  std::vector<Process> left;
  for (const auto& p : process_table()) {
    if (p.pid == ::getpid() || p.state == 'Z' || !carries(p.pid, marker)) continue;
    left.push_back(p);
  }
  for (const auto& p : left) {
    std::fprintf(stderr, "left running by a test: %d (%s) %s\n", p.pid, p.name.c_str(),
                 command_line(p.pid).c_str());
    ::kill(p.pid, SIGKILL);
  }
  return left.empty() ? 0 : 1;
}

pid_t g_supervisor = -1;
void pass_on(int sig) {
  if (g_supervisor > 0) ::kill(g_supervisor, sig);
}

}  // namespace

int main(int argc, char** argv) {
  if ((argc == 2 || argc == 3) && std::string(argv[1]) == "--left")
    return check_left(argc == 3 ? std::string("NOLM_TEST_SUITE=") + argv[2] : kSuite);
  if (argc < 2) {
    std::fprintf(stderr, "usage: nolm-test-run PROGRAM [ARGS...] | --left [SUITE]\n");
    return 2;
  }
  struct sigaction action {};
  action.sa_handler = pass_on;
  sigemptyset(&action.sa_mask);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &action, nullptr);
  pid_t self = ::getpid();
  pid_t supervisor = ::fork();
  if (supervisor < 0) {
    std::perror("nolm-test-run: fork");
    return 127;
  }
  if (supervisor == 0) supervise(argv + 1, self);
  g_supervisor = supervisor;
  int raw = 0;
  while (::waitpid(supervisor, &raw, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(raw)) die_of(WTERMSIG(raw));
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
}
