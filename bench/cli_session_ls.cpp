// bench-deps: nolm_server nolm_orchestration nolm_store nolm_records
// Start to exit of `nolm session ls --json` against the request server with
// 1,000 sessions in the index, beside `git --version` in the same run (the
// goal: within 3x of it).

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "events/event_sink.h"
#include "runtime/runtime.h"
#include "server/command_endpoint.h"
#include "store/data_dir.h"
#include "store/session_index.h"

extern char** environ;

namespace bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kSessions = 1000;
constexpr int kRuns = 40;

nolm::store::SessionList make_sessions() {
  nolm::store::SessionList list;
  for (int i = 0; i < kSessions; ++i) {
    nolm::records::SessionIndexItem e;
    e.session_id = "0193f1c2-7a10-7cc4-8a2b-" + std::to_string(100000000000 + i);
    e.cwd = "/home/user/code/project/.claude/worktrees/amber-teal-" + std::to_string(i);
    e.project_path = "/home/user/code/project";
    e.branch = "nolm/amber-teal-harbor-" + std::to_string(i);
    e.worktree_name = "amber-teal-harbor-" + std::to_string(i);
    e.title = "Fix the flaky upload test and tidy the retry logic " + std::to_string(i);
    e.created = "2026-12-19T06:30:12.345Z";
    e.modified = "2026-12-19T07:30:12.345Z";
    list.push_back(std::move(e));
  }
  return list;
}

// Runs the program to its end, output to /dev/null; its exit status.
int run_quietly(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int status = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
    ::waitpid(pid, &status, 0);
  }
  posix_spawn_file_actions_destroy(&actions);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

double seconds_per_run(const std::vector<std::string>& args, int& failures) {
  run_quietly(args);  // warm up
  auto start = Clock::now();
  for (int i = 0; i < kRuns; ++i) failures += run_quietly(args) != 0;
  std::chrono::duration<double> spent = Clock::now() - start;
  return spent.count() / kRuns;
}

}  // namespace bench

int main() {
  using namespace bench;
  std::string pattern = (fs::temp_directory_path() / "nolm-bench-XXXXXX").string();
  const fs::path home = ::mkdtemp(pattern.data());
  ::setenv("NOLM_HOME", home.c_str(), 1);
  ::unsetenv("NOLM_ENDPOINT");
  ::unsetenv("NOLM_SESSION_ID");
  nolm::store::forget_data_dir_for_tests();
  if (!nolm::runtime::block_on(nolm::store::save_index(make_sessions()))) return 2;
  static nolm::events::EventSink sink;
  nolm::runtime::Runtime::global().spawn(nolm::server::listen_orchestration_pipe(sink));
  for (int i = 0; i < 400 && !fs::exists(home / "nolm.sock"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));

  // The client sits beside nolm-serve in the build's src folder.
  const fs::path nolm =
      fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "src" / "nolm";
  int failures = 0;
  const double ls = seconds_per_run({nolm.string(), "session", "ls", "--all", "--json"}, failures);
  int git_failures = 0;
  const double git = seconds_per_run({"git", "--version"}, git_failures);
  std::printf("%d sessions, %d runs each\n", kSessions, kRuns);
  std::printf("git --version:               %8.3f ms\n", git * 1e3);
  std::printf("nolm session ls --all --json: %8.3f ms  %.2fx git (goal within 3x)\n", ls * 1e3,
              ls / git);
  std::printf("failed runs: %d\n", failures + git_failures);
  std::error_code ec;
  fs::remove_all(home, ec);
  std::fflush(stdout);
  std::_Exit(failures + git_failures == 0 ? 0 : 1);
}
