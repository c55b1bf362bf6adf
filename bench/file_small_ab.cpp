// bench-programs: nolm-serve
// A 4 KiB file through "/file" of the real nolm-serve to `ab` (an outside
// client, one connection a request) with 32 concurrent clients and with
// one, beside a one-worker nginx serving the same folder in the same run.
// Three rounds; each ratio as min / median / max.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "loopback.h"
#include "support/eventually.h"
#include "support/server_process.h"

namespace {

namespace fs = std::filesystem;

// Builds a throwaway home holding one small file, starts both servers on it, then puts the same
// load on each and prints how their throughput compares. The folder and its contents come first,
// and each server is waited for before ab runs against it. One ab run becomes one number or ends
// the process, so the figures that are sorted and printed come from runs that passed the checks.
// The two servers are measured back to back in each round and divided within it, so a slow drift
// of the machine touches both sides.
constexpr int kRounds = 3;
constexpr std::size_t kSmallSize = 4096;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "file_small_ab: %s\n", what.c_str());
  std::exit(1);
}

using nolm::bench::accepts;
using nolm::bench::free_port;

std::string first_line(std::string text) { return text.substr(0, text.find('\n')); }

// Requests a second from `ab`, which must have had no failure and every
// answer the 4 KiB body.
double ab_rate(const std::string& url, int clients, int requests) {
  // The quotes keep the shell from taking the & in the query as the end of a background command.
  // Error text is folded into the output, so fail can show why ab gave no figures.
  std::string command = "ab -q -n " + std::to_string(requests) + " -c " + std::to_string(clients) +
                        " '" + url + "' 2>&1";
  std::string out = nolm::testing::run_text(command);
  std::smatch m;
  // An absent line gives none, which the check below tells apart from a zero. All the searches
  // share one match, so its text is turned into a number before the next search overwrites it.
  auto number = [&](const char* pattern) -> std::optional<double> {
    if (!std::regex_search(out, m, std::regex(pattern))) return std::nullopt;
    return std::stod(m[1]);
  };
  auto rate = number(R"(Requests per second:\s+([0-9.]+))");
  auto failed = number(R"(Failed requests:\s+([0-9]+))");
  auto non2xx = number(R"(Non-2xx responses:\s+([0-9]+))");
  auto length = number(R"(Document Length:\s+([0-9]+) bytes)");
  // ab prints the non-2xx line only when there were such answers, so finding it at all is a
  // failure. Document length is that of the first answer, and ab counts answers of another length
  // as failed, so the two checks together cover the whole run.
  if (!rate || !failed || *failed != 0 || non2xx || !length || *length != kSmallSize)
    fail("ab did not get the file from " + url + ":\n" + out);
  return *rate;
}

struct Spread {
  double min, median, max;
};
// Needs at least one value. The middle of three sorted values is index 1; an even count would give
// the upper of the middle two.
Spread spread(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

}  // namespace

int main() {
  std::string pattern = (fs::temp_directory_path() / "nolm-bench-ab-XXXXXX").string();
  const fs::path root = ::mkdtemp(pattern.data());
  const fs::path home = root / "home";
  fs::create_directories(home / "attachments");
  const fs::path small = home / "attachments" / "small.bin";
  // The temporary stream closes at the end of this statement, so the whole file is written before
  // a server can read it.
  std::ofstream(small, std::ios::binary) << std::string(kSmallSize, 's');

  auto server = nolm::testing::start_program(
      "nolm-serve", {},
      // A port of its own, never the user's server's.
      nolm::testing::environment_with(
          {{"HOME", home.string()}, {"NOLM_HOME", home.string()}, {"NOLM_USUAL_PORT", "0"}}),
      root / "server.err");
  if (!server.wait_for_output("listening on")) fail("nolm-serve did not start");
  nolm::testing::eventually([&] { return fs::exists(home / "serve-token"); });
  const std::string port = first_line(nolm::testing::slurp(home / "serve-port"));
  const std::string token = first_line(nolm::testing::slurp(home / "serve-token"));
  const std::string ours =
      "http://127.0.0.1:" + port + "/file?path=" + small.string() + "&token=" + token;

  const fs::path prefix = root / "nginx";
  fs::create_directories(prefix);
  const std::uint16_t nginx_port = free_port();
  // Run as root, nginx would hand its workers to an unprivileged user, who could not enter the
  // owner-only folder mkdtemp made, hence the user line. Without daemon off the started process
  // would fork and exit, leaving the handle with nothing to hold. The temp paths keep nginx inside
  // this run's folder.
  std::ofstream(prefix / "nginx.conf")
      << (::geteuid() == 0 ? "user root;\n" : "") << "daemon off;\nworker_processes 1;\npid "
      << (prefix / "nginx.pid").string() << ";\nerror_log " << (prefix / "error.log").string()
      << ";\nevents { worker_connections 256; }\nhttp {\n  access_log off;\n  sendfile on;\n"
      << "  client_body_temp_path " << (prefix / "body").string() << ";\n"
      << "  proxy_temp_path " << (prefix / "proxy").string() << ";\n"
      << "  fastcgi_temp_path " << (prefix / "fastcgi").string() << ";\n"
      << "  uwsgi_temp_path " << (prefix / "uwsgi").string() << ";\n"
      << "  scgi_temp_path " << (prefix / "scgi").string() << ";\n"
      << "  server { listen 127.0.0.1:" << nginx_port << "; root "
      << (home / "attachments").string() << "; }\n}\n";
  auto nginx =
      nolm::testing::start_program_at("/usr/sbin/nginx",
                                      {"-e", (prefix / "error.log").string(), "-p", prefix.string(),
                                       "-c", (prefix / "nginx.conf").string()},
                                      nolm::testing::environment_with({}), prefix / "out.log");
  nolm::testing::eventually([&] { return accepts(nginx_port); });
  if (!accepts(nginx_port)) fail("nginx did not start (scripts/setup installs it)");
  const std::string theirs = "http://127.0.0.1:" + std::to_string(nginx_port) + "/small.bin";

  // The rates are dropped, but a server that does not deliver the file already ends the program
  // here, before the long runs.
  ab_rate(ours, 8, 2000);  // warm
  ab_rate(theirs, 8, 2000);
  struct Case {
    const char* name;
    int clients;
    int requests;
    double goal;
  };
  // The goal is only printed: a ratio below it does not change the exit code.
  for (const Case& c : {Case{"32 clients", 32, 40000, 0.9}, Case{"one client", 1, 10000, 0.7}}) {
    std::vector<double> ratios, mine, nginxs;
    for (int round = 0; round < kRounds; ++round) {
      double a = ab_rate(ours, c.clients, c.requests);
      double b = ab_rate(theirs, c.clients, c.requests);
      mine.push_back(a);
      nginxs.push_back(b);
      ratios.push_back(a / b);
    }
    // Each list is sorted by itself, so the median ratio need not be the quotient of the medians.
    // Rates of 90, 100, 110 against 100, 125, 100 give ratios 0.90, 0.80, 1.10 with median 0.90,
    // though both medians are 100.
    Spread r = spread(ratios), m = spread(mine), n = spread(nginxs);
    std::printf(
        "4 KiB, %s (ab): /file %.0f/%.0f/%.0f requests/s, nginx %.0f/%.0f/%.0f; "
        "ratio min/median/max %.2f/%.2f/%.2f (goal %.1fx)\n",
        c.name, m.min, m.median, m.max, n.min, n.median, n.max, r.min, r.median, r.max, c.goal);
    std::fflush(stdout);
  }
  std::printf("load average: %s\n", first_line(nolm::testing::slurp("/proc/loadavg")).c_str());
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
