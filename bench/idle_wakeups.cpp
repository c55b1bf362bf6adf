// bench-deps: nolm_base
// bench-programs: nolm-serve
// Wake-ups of an idle nolm-serve (no client, no session): context switches a
// second over all its threads, counted by `perf stat -e context-switches`
// (from /proc where perf cannot count) over NOLM_BENCH_IDLE_SECONDS (20 by
// default), three rounds, beside an idle one-worker nginx counted over the
// same seconds (goal: 0 a second), after the start-up minute, counted apart.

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

// Switches a second of `pids` over `seconds`, from /proc.
double proc_rate_of(const std::vector<pid_t>& pids, int seconds) {
  long long before = 0, after = 0;
  for (pid_t pid : pids) before += switches_of(pid);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  for (pid_t pid : pids) after += switches_of(pid);
  return static_cast<double>(after - before) / seconds;
}

// Switches a second of `pids` over `seconds` as perf counts them; none when
// perf is missing or may not count them.
std::optional<double> perf_rate_of(const std::vector<pid_t>& pids, int seconds) {
  std::string list;
  for (pid_t pid : pids) list += (list.empty() ? "" : ",") + std::to_string(pid);
  const std::string command = "perf stat -x, -e context-switches -p " + list + " -- sleep " +
                              std::to_string(seconds) + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  std::optional<double> rate;
  char text[512];
  while (std::fgets(text, sizeof text, pipe)) {
    std::string row(text);
    if (row.find(",context-switches") == std::string::npos) continue;
    // Threads that never ran in the window leave the counter unscheduled.
    if (row.rfind("<not counted>", 0) == 0) {
      rate = 0;
      continue;
    }
    char* end = nullptr;
    const double count = std::strtod(row.c_str(), &end);
    if (end != row.c_str()) rate = count / seconds;
  }
  if (::pclose(pipe) != 0) return std::nullopt;
  return rate;
}

double rate_of(const std::vector<pid_t>& pids, int seconds, bool perf) {
  if (perf) {
    if (auto counted = perf_rate_of(pids, seconds)) return *counted;
  }
  return proc_rate_of(pids, seconds);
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

  Program server =
      nolm::testing::start_program("nolm-serve", {},
                                   nolm::testing::environment_with({{"HOME", home.string()},
                                                                    {"NOLM_HOME", home.string()},
                                                                    {"NOLM_USUAL_PORT", "0"},
                                                                    {"NOLM_NO_ANALYTICS", "1"}}),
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

  // Start-up work (the pool's first threads ending, the first passes of the
  // bots, routines and remote loops at 15, 30 and 60 s) is counted on its own.
  int settle = 65;
  if (const char* set = std::getenv("NOLM_BENCH_IDLE_SETTLE")) settle = std::max(1, std::atoi(set));
  const bool perf = perf_rate_of({server.pid()}, 1).has_value();
  const std::vector<pid_t> anchor = children_of(nginx.pid());
  std::printf("start-up, the first %d s: nolm-serve %.2f wake-ups a second\n", settle,
              rate_of({server.pid()}, settle - 1, perf));
  std::printf("idle wake-ups a second over %d s (%s), min / median / max of 3 rounds\n", seconds,
              perf ? "perf stat -e context-switches" : "/proc ctxt_switches");
  std::vector<double> ours, theirs;
  for (int round = 0; round < 3; ++round) {
    // Both over the same seconds, so a busy moment of the machine falls on both.
    double other = 0;
    std::thread beside([&] { other = rate_of(anchor, seconds, perf); });
    ours.push_back(rate_of({server.pid()}, seconds, perf));
    beside.join();
    theirs.push_back(other);
  }
  line("nolm-serve", ours);
  line("nginx (1 worker), anchor", theirs);
  std::ifstream load("/proc/loadavg");
  std::string averages;
  std::getline(load, averages);
  std::printf("load average: %s\n", averages.c_str());
  server.stop();
  fs::remove_all(root);
  return 0;
}
