// bench-deps: nolm_base
// bench-programs: nolm-serve
// Wake-ups of an idle nolm-serve (no client, no session): context switches a
// second over all its threads, read from /proc over NOLM_BENCH_IDLE_SECONDS
// (20 by default), three rounds, beside an idle one-worker nginx in the same
// run (goal: 0 a second).

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/server_process.h"

namespace {

namespace fs = std::filesystem;
using nolm::testing::Program;

// Voluntary and involuntary switches of every thread of `pid`.
long long switches_of(pid_t pid) {
  long long total = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream status(task.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.find("ctxt_switches:") == std::string::npos) continue;
      total += std::atoll(line.substr(line.find(':') + 1).c_str());
    }
  }
  return total;
}

// Switches a second of `pids` over `seconds`.
double rate_of(const std::vector<pid_t>& pids, int seconds) {
  long long before = 0, after = 0;
  for (pid_t pid : pids) before += switches_of(pid);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  for (pid_t pid : pids) after += switches_of(pid);
  return static_cast<double>(after - before) / seconds;
}

// The children of `parent`: nginx's worker.
std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out{parent};
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    std::ifstream stat(entry.path() / "stat");
    std::string text;
    if (!std::getline(stat, text)) continue;
    auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent) {
      out.push_back(std::atoi(entry.path().filename().c_str()));
    }
  }
  return out;
}

void line(const char* name, std::vector<double> rounds) {
  std::sort(rounds.begin(), rounds.end());
  std::printf("%-28s %8.2f %8.2f %8.2f\n", name, rounds.front(), rounds[rounds.size() / 2],
              rounds.back());
}

}  // namespace

int main() {
  int seconds = 20;
  if (const char* set = std::getenv("NOLM_BENCH_IDLE_SECONDS"))
    seconds = std::max(1, std::atoi(set));
  std::string pattern = (fs::temp_directory_path() / "nolm-bench-idle-XXXXXX").string();
  const fs::path root = ::mkdtemp(pattern.data());
  const fs::path home = root / "home";
  fs::create_directories(home);

  Program server = nolm::testing::start_program(
      "nolm-serve", {},
      nolm::testing::environment_with({{"HOME", home.string()}, {"NOLM_HOME", home.string()}}),
      root / "server.err");
  if (!server.wait_for_output("listening on")) {
    std::fprintf(stderr, "nolm-serve did not start\n");
    return 1;
  }

  const fs::path prefix = root / "nginx";
  fs::create_directories(prefix);
  std::ofstream(prefix / "nginx.conf")
      << (::geteuid() == 0 ? "user root;\n" : "") << "daemon off;\nworker_processes 1;\npid "
      << (prefix / "nginx.pid").string() << ";\nerror_log " << (prefix / "error.log").string()
      << ";\nevents { worker_connections 64; }\nhttp {\n  access_log off;\n"
      << "  client_body_temp_path " << (prefix / "body").string() << ";\n"
      << "  proxy_temp_path " << (prefix / "proxy").string() << ";\n"
      << "  fastcgi_temp_path " << (prefix / "fastcgi").string() << ";\n"
      << "  uwsgi_temp_path " << (prefix / "uwsgi").string() << ";\n"
      << "  scgi_temp_path " << (prefix / "scgi").string() << ";\n"
      << "  server { listen unix:" << (prefix / "nginx.sock").string() << "; root " << root.string()
      << "; }\n}\n";
  Program nginx =
      nolm::testing::start_program_at("/usr/sbin/nginx",
                                      {"-e", (prefix / "error.log").string(), "-p", prefix.string(),
                                       "-c", (prefix / "nginx.conf").string()},
                                      nolm::testing::environment_with({}), prefix / "out.log");

  // Start-up work (the index, the first passes) settles first.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  std::printf("idle wake-ups a second over %d s, min / median / max of 3 rounds\n", seconds);
  std::vector<double> ours, theirs;
  for (int round = 0; round < 3; ++round) {
    ours.push_back(rate_of({server.pid()}, seconds));
    theirs.push_back(rate_of(children_of(nginx.pid()), seconds));
  }
  line("nolm-serve", ours);
  line("nginx (1 worker), anchor", theirs);
  server.stop();
  fs::remove_all(root);
  return 0;
}
