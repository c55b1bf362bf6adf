// bench-deps: nolm_store nolm_records nolm_runtime
// bench-programs: nolm-serve
// The real nolm-serve's memory under pages: 1,000 sessions, 100 WebSocket
// clients that connect as the page does (the hello with the token, deflate
// offered as a browser offers it) and all ask for the session list at once,
// then leave. Prints the peak RSS while they are there and the RSS once they
// left, beside the idle RSS before they came, three rounds (goal: peak at
// most 40 MB, after within 5 MB of idle), and what the idle RSS is made of.
// A first burst is not counted: it maps the code that answers pages (the
// program's and its libraries', several MB), which then stays, so the first
// round's idle size was that much below the others'.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "runtime/runtime.h"
#include "session_list.h"
#include "store/data_dir.h"
#include "store/session_index.h"
#include "support/server_process.h"

namespace {

namespace fs = std::filesystem;
namespace websocket = boost::beast::websocket;
using namespace std::chrono_literals;

constexpr int kSessions = 1000;
constexpr int kPages = 100;

nolm::store::SessionList make_sessions() { return nolm::bench::listed_sessions(kSessions); }

// A "VmRSS:"-style line of /proc/PID/status, in MB.
double status_mb(pid_t pid, const char* key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) return std::atof(line.c_str() + std::strlen(key)) / 1024.0;
  }
  return 0;
}

// The idle RSS by kind, in MB, from /proc/PID/smaps: code and data mapped
// from the program and from its libraries, the main heap, malloc's other
// arenas (64 MiB-aligned), thread stacks (8 MiB mappings) and the rest.
std::string idle_parts(pid_t pid) {
  const std::string exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe").string();
  std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
  double program = 0, libraries = 0, heap = 0, arenas = 0, stacks = 0, other = 0;
  double* kind = nullptr;
  std::string line;
  while (std::getline(smaps, line)) {
    unsigned long low = 0, high = 0;
    char perms[8] = {};
    int name_at = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx %7s %*s %*s %*s %n", &low, &high, perms, &name_at) >=
            3 &&
        name_at > 0) {
      std::string name = line.substr(static_cast<std::size_t>(name_at));
      if (name == exe) {
        kind = &program;
      } else if (name.starts_with("/")) {
        kind = &libraries;
      } else if (name == "[heap]") {
        kind = &heap;
      } else if (high - low == 8ul << 20) {
        kind = &stacks;
      } else if (name.empty() && low % (64ul << 20) == 0) {
        kind = &arenas;
      } else {
        kind = &other;
      }
      continue;
    }
    if (kind && line.starts_with("Rss:")) *kind += std::atof(line.c_str() + 4) / 1024.0;
  }
  char text[256];
  std::snprintf(text, sizeof text,
                "program %.1f, libraries %.1f, heap %.1f, arenas %.1f, thread stacks %.1f, "
                "other %.1f",
                program, libraries, heap, arenas, stacks, other);
  return text;
}

// The RSS once it stopped falling for half a second (at most 5 s), looked
// at from 2 s on: the server hands memory back a second after links end.
double settled_rss(pid_t pid) {
  std::this_thread::sleep_for(2s);
  double last = status_mb(pid, "VmRSS:");
  for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(500ms);
    const double now = status_mb(pid, "VmRSS:");
    if (now >= last - 0.05) return now;
    last = now;
  }
  return last;
}

// One page: connects and is welcomed, waits for the others, asks for the
// list, waits until every page has its answer, then closes. False on any
// failure.
bool one_page(std::uint16_t port, const std::string& token, std::barrier<>& connected,
              std::barrier<>& answered) {
  boost::asio::io_context io;
  websocket::stream<boost::asio::ip::tcp::socket> ws(io);
  websocket::permessage_deflate offer;
  offer.client_enable = true;
  ws.set_option(offer);
  boost::system::error_code ec;
  ws.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
  bool ok = !ec;
  if (ok) ws.handshake("127.0.0.1:" + std::to_string(port), "/", ec);
  ok = ok && !ec;
  boost::beast::flat_buffer buffer;
  if (ok) {
    ws.text(true);
    ws.write(boost::asio::buffer(nlohmann::json({{"v", 1}, {"token", token}}).dump()), ec);
    if (!ec) ws.read(buffer, ec);  // the welcome
    ok = !ec;
  }
  buffer.consume(buffer.size());
  connected.arrive_and_wait();
  std::size_t listed = 0;
  if (ok) {
    ws.write(boost::asio::buffer(nlohmann::json({{"id", 1},
                                                 {"cmd", "list_session_index_items"},
                                                 {"args", {{"archived", false}}}})
                                     .dump()),
             ec);
    while (!ec) {
      ws.read(buffer, ec);
      if (ec) break;
      auto frame =
          nlohmann::json::parse(boost::beast::buffers_to_string(buffer.data()), nullptr, false);
      buffer.consume(buffer.size());
      if (frame.is_object() && frame.value("id", 0) == 1) {
        if (frame.contains("ok") && frame["ok"].is_array()) listed = frame["ok"].size();
        break;
      }
    }
    ok = !ec && listed == kSessions;
  }
  answered.arrive_and_wait();
  ws.close(websocket::close_code::normal, ec);
  return ok;
}

void line(const char* name, std::vector<double> rounds, const char* goal) {
  std::sort(rounds.begin(), rounds.end());
  std::printf("%-34s %8.1f %8.1f %8.1f   %s\n", name, rounds.front(), rounds[rounds.size() / 2],
              rounds.back(), goal);
}

}  // namespace

int main() {
  std::string pattern = (fs::temp_directory_path() / "nolm-bench-pages-XXXXXX").string();
  const fs::path home = ::mkdtemp(pattern.data());
  ::setenv("NOLM_HOME", home.c_str(), 1);
  nolm::store::forget_data_dir_for_tests();
  if (!nolm::runtime::block_on(nolm::store::save_index(make_sessions()))) {
    std::fprintf(stderr, "index not saved\n");
    return 1;
  }
  nolm::testing::Program server =
      nolm::testing::start_program("nolm-serve", {},
                                   nolm::testing::environment_with({{"HOME", home.string()},
                                                                    {"NOLM_HOME", home.string()},
                                                                    {"NOLM_USUAL_PORT", "0"},
                                                                    {"NOLM_NO_ANALYTICS", "1"}}),
                                   home / "server.err");
  if (!server.wait_for_output("listening on")) {
    std::fprintf(stderr, "nolm-serve did not start\n%s", server.stderr_text().c_str());
    return 1;
  }
  const std::uint16_t port = *nolm::testing::announced_port(server.stderr_text());
  std::string token = nolm::testing::slurp(home / "serve-token");
  while (!token.empty() && (token.back() == '\n' || token.back() == ' ')) token.pop_back();
  std::this_thread::sleep_for(3s);  // start-up passes settle

  std::vector<double> idle, peak, after, kept;
  std::printf("%d sessions, %d pages asking for the list at once; MB, min / median / max of 3\n",
              kSessions, kPages);
  // Round -1 maps what answering pages needs and is not counted.
  for (int round = -1; round < 3; ++round) {
    const double before = settled_rss(server.pid());
    if (round >= 0)
      std::printf("  idle before round %d: %.1f MB: %s\n", round + 1, before,
                  idle_parts(server.pid()).c_str());
    std::ofstream("/proc/" + std::to_string(server.pid()) + "/clear_refs") << "5";
    std::barrier connected(kPages), answered(kPages);
    std::atomic<int> failed = 0;
    std::vector<std::thread> pages;
    for (int i = 0; i < kPages; ++i) {
      pages.emplace_back([&] {
        if (!one_page(port, token, connected, answered)) ++failed;
      });
    }
    for (auto& t : pages) t.join();
    if (failed) {
      std::fprintf(stderr, "%d pages failed\n%s", failed.load(), server.stderr_text().c_str());
      return 1;
    }
    const double high = status_mb(server.pid(), "VmHWM:");
    const double left = settled_rss(server.pid());
    if (round < 0) continue;
    idle.push_back(before);
    peak.push_back(high);
    after.push_back(left);
    kept.push_back(left - before);
  }
  line("idle RSS before the pages", idle, "anchor");
  line("peak RSS with the pages", peak, "goal <= 40");
  line("RSS after they left", after, "");
  line("kept after they left (after - idle)", kept, "goal <= 5");
  std::ifstream load("/proc/loadavg");
  std::string averages;
  std::getline(load, averages);
  std::printf("load average: %s\n", averages.c_str());
  server.stop();
  std::error_code ec;
  fs::remove_all(home, ec);
  return 0;
}
