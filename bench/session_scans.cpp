// bench-deps: nolm_platform nolm_reduced_events nolm_records ZLIB::ZLIB
// Two scans over a session: serving_ports for 20 sessions on a machine
// running 500 extra processes, beside `ss -ltnp` listing the same sockets
// with their owners; and fit_events on a 50 MB log, beside one raw-deflate
// compression of the whole log.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <zlib.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/serving_ports.h"
#include "reduced_events/session_event_forms.h"
#include "shared/processes.h"
#include "support/long_session.h"
#include "timing.h"

extern char** environ;

namespace bench {

// Takes the strings by value because argv needs writable pointers that stay valid until the spawn
// returns. args must hold at least the program's name, which is looked up in PATH. Gives -1 when
// nothing was started.
pid_t spawn(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

// 20 "agents", each a bash whose shell child runs a listening python server,
// plus sleepers up to 500 processes in all.
struct Machine {
  // Direct children only, agents and sleepers alike, since waitpid can reap no deeper descendants.
  std::vector<pid_t> roots;
  std::vector<nolm::platform::ServingQuery> queries;
  Machine() {
    // Binding port 0 lets the kernel pick a free port for each server, so the 20 don't collide.
    const std::string server =
        "import "
        "socket,time\ns=socket.socket()\ns.bind(('127.0.0.1',0))\ns.listen()\ntime.sleep(600)";
    for (int i = 0; i < 20; ++i) {
      // The script travels as $0 through both shells, which spares quoting its quotes and newlines
      // again. The trailing "true" keeps the inner bash from replacing itself with python, so the
      // listener stays a grandchild of the agent.
      pid_t agent =
          spawn({"bash", "-c", "bash -c 'python3 -c \"$0\"; true' \"$0\" & wait", server});
      roots.push_back(agent);
      queries.push_back({static_cast<std::uint32_t>(agent), 1});
    }
    // Each agent is three processes (bash, bash, python3), so 20 * 3 + 440 = 500.
    for (int i = 0; i < 440; ++i) roots.push_back(spawn({"sleep", "600"}));
    ::usleep(1500 * 1000);  // let the servers bind
  }
  ~Machine() {
    // All trees are killed before any wait, so no wait sits through a sleeper's 600 seconds.
    for (pid_t pid : roots) nolm::shared::kill_process_tree(static_cast<std::uint32_t>(pid));
    for (pid_t pid : roots) ::waitpid(pid, nullptr, 0);
  }
};

}  // namespace bench

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  {
    // The block ends the extra processes before the fit_events half is timed.
    bench::Machine machine;
    std::size_t found = 0;
    double ours = bench::seconds_per_pass([&] {
      // Reset inside the pass, so the count is one pass's, not a sum over passes.
      found = 0;
      for (const auto& ports : nolm::platform::serving_ports(machine.queries))
        found += ports.size();
    });
    // Includes starting the shell that std::system runs the command in.
    double ss = bench::seconds_per_pass([] { std::system("ss -ltnp > /dev/null 2>&1"); });
    std::printf("serving_ports, 20 sessions, 500 extra processes: %8.2f ms (%zu ports found)\n",
                ours * 1e3, found);
    std::printf("ss -ltnp on the same machine:                    %8.2f ms\n", ss * 1e3);
    std::printf("ratio: %.2fx the time of ss\n", ours / ss);
  }
  {
    auto events = nolm::testing::long_session(2000, 25 * 1024);
    std::string all;
    for (const auto& e : events) all += nolm::records::write_agent_event(e);
    std::size_t kept = 0;
    double fit =
        bench::seconds_per_pass([&] { kept = nolm::files::fit_events(events).events.size(); },
                                std::chrono::milliseconds(3000));
    double whole = bench::seconds_per_pass(
        [&] {
          // compressBound gives the worst-case size, so a single deflate call with Z_FINISH can
          // take the whole log.
          std::string out(compressBound(static_cast<uLong>(all.size())), '\0');
          // Zeroed so that zalloc and zfree are null, which makes zlib use its default allocator.
          z_stream z{};
          // Negative window bits select raw deflate, without zlib header or checksum, with a 32 KB
          // window.
          deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
          z.next_in = reinterpret_cast<Bytef*>(all.data());
          z.avail_in = static_cast<uInt>(all.size());
          z.next_out = reinterpret_cast<Bytef*>(out.data());
          z.avail_out = static_cast<uInt>(out.size());
          deflate(&z, Z_FINISH);
          deflateEnd(&z);
        },
        std::chrono::milliseconds(3000));
    std::printf("fit_events on %.1f MB, %zu events kept: %8.1f ms\n", all.size() / 1e6, kept,
                fit * 1e3);
    std::printf("one raw deflate of the whole log:      %8.1f ms\n", whole * 1e3);
    std::printf("ratio: %.2fx one compression of the log\n", fit / whole);
  }
  return 0;
}
