// bench-deps: -Wl,--start-group nolm_ssh nolm_machines nolm_runtime nolm_events nolm_store
// nolm_remote nolm_secrets nolm_bots nolm_harness nolm_routines nolm_library nolm_account
// nolm_files nolm_git nolm_analytics nolm_protocol nolm_records nolm_platform nolm_shared
// -Wl,--end-group bench-programs: nolm nolm-serve
//
// The link to another machine: 200 sequential list_session_index_items to a
// far server through its SSH tunnel, beside the same to its direct "ws://"
// address, over one kept link per machine and over a link per call (connect,
// hello, welcome, call, answer, close), p50 and p99 of each.
//
// It makes its own far side: it runs itself again in a mount and network
// namespace with only loopback (so port 7317 is free and nothing leaves),
// binds a scratch home over this user's, and starts sshd on a loopback port
// and the built nolm-serve there. Needs root, unshare, ip and sshd.
#include <pwd.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "base/shell_quote.h"
#include "machines/machine_link.h"
#include "machines/machine_tunnels.h"
#include "machines/machines.h"
#include "ssh/forward.h"
#include "store/credentials.h"
#include "store/data_dir.h"
#include "support/git_repo.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace websocket = boost::beast::websocket;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int kCalls = 200;

bool port_open(uint16_t port) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
  return !ec;
}

bool wait_until(const std::function<bool()>& ready) {
  const auto until = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < until) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The far side: sshd and the far server, both of this user in the namespace.
struct FarSide {
  nolm::testing::TempDir scratch;
  uint16_t ssh_port = 0;
  std::string token;
  std::optional<nolm::testing::Program> sshd, serve;
  std::string failure;

  void make() {
    passwd* me = ::getpwuid(::getuid());
    const std::string home = me && me->pw_dir ? me->pw_dir : "/root";
    auto port = nolm::ssh::free_local_port();
    if (!port) {
      failure = port.error();
      return;
    }
    ssh_port = *port;
    const std::string s = scratch.path().string();
    const std::string bin = NOLM_BINARY_DIR;
    const std::string script =
        "set -e; S=" + nolm::shell_quote(s) + "; H=" + nolm::shell_quote(home) +
        "\n"
        "mount -t tmpfs tmpfs /run; mkdir -p /run/sshd; chmod 755 /run/sshd\n"
        "mkdir -p \"$S/home\"; mount --bind \"$S/home\" \"$H\"\n"
        "mkdir -m 700 \"$H/.ssh\"; ssh-keygen -q -t ed25519 -N '' -f \"$H/.ssh/id_ed25519\"\n"
        "cp \"$H/.ssh/id_ed25519.pub\" \"$H/.ssh/authorized_keys\"\n"
        "chmod 600 \"$H/.ssh/authorized_keys\"\n"
        "mkdir -p \"$S/sshd\" \"$H/.local/bin\"\n"
        "ssh-keygen -q -t ed25519 -N '' -f \"$S/sshd/host_key\"\n"
        "cp " +
        nolm::shell_quote(bin + "/src/nolm") +
        " \"$H/.local/bin/nolm\"\n"
        "cat > \"$S/sshd/config\" <<EOF\n"
        "ListenAddress 127.0.0.1:" +
        std::to_string(ssh_port) +
        "\nHostKey $S/sshd/host_key\nUsePAM no\nPasswordAuthentication no\n"
        "KbdInteractiveAuthentication no\nPubkeyAuthentication yes\n"
        "PermitRootLogin prohibit-password\nAuthorizedKeysFile .ssh/authorized_keys\n"
        "PidFile none\nAllowTcpForwarding yes\nEOF\n";
    if (std::system(("sh -c " + nolm::shell_quote(script)).c_str()) != 0) {
      failure = "the far side's set-up failed";
      return;
    }
    sshd.emplace(
        nolm::testing::start_program_at("/usr/sbin/sshd", {"-D", "-e", "-f", s + "/sshd/config"},
                                        nolm::testing::environment_with({}), scratch / "sshd.log"));
    if (!wait_until([&] { return port_open(ssh_port); })) {
      failure = "sshd did not listen";
      return;
    }
    serve.emplace(nolm::testing::start_program_at(
        bin + "/src/nolm-serve", {},
        nolm::testing::environment_with({{"HOME", home}, {"NOLM_HOME", std::nullopt}}),
        scratch / "serve.log"));
    if (!wait_until([&] {
          return port_open(nolm::ssh::kRemoteServerPort) && fs::exists(home + "/.nolm/serve-token");
        })) {
      failure = "the far server did not start";
      return;
    }
    token = nolm::testing::slurp(home + "/.nolm/serve-token");
    while (!token.empty() && (token.back() == '\n' || token.back() == ' ')) token.pop_back();
    const std::string known = nolm::testing::run_text(
        "ssh-keyscan -T 5 -t ed25519 -p " + std::to_string(ssh_port) + " 127.0.0.1 2>/dev/null");
    nolm::testing::write_file(home + "/.ssh/known_hosts", known);
  }
};

FarSide* far = nullptr;
nolm::machines::Machine tunnelled, direct;

// One call over a link of its own, as a link per call would make it.
bool call_once(const std::string& address, const std::string& token) {
  auto parts = nolm::machines::split_ws_address(address);
  boost::asio::io_context io;
  websocket::stream<boost::asio::ip::tcp::socket> ws(io);
  boost::asio::ip::tcp::resolver resolver(io);
  boost::system::error_code ec;
  boost::asio::connect(ws.next_layer(), resolver.resolve(parts->host, parts->port), ec);
  if (ec) return false;
  ws.handshake(parts->host + ":" + parts->port, parts->target, ec);
  if (ec) return false;
  ws.write(boost::asio::buffer(json({{"token", token}, {"v", 1}}).dump()), ec);
  boost::beast::flat_buffer buffer;
  ws.read(buffer, ec);  // the welcome
  if (ec) return false;
  buffer.consume(buffer.size());
  ws.write(
      boost::asio::buffer(
          json({{"args", {{"archived", false}}}, {"cmd", "list_session_index_items"}, {"id", 1}})
              .dump()),
      ec);
  for (;;) {
    ws.read(buffer, ec);
    if (ec) return false;
    auto frame = nolm::machines::answer_frame_value(boost::beast::buffers_to_string(buffer.data()),
                                                    !ws.got_text());
    buffer.consume(buffer.size());
    if (frame && nolm::machines::call_answer(*frame, 1)) break;
  }
  ws.close(websocket::close_code::normal, ec);
  return true;
}

bool call_kept(const nolm::machines::Machine& machine) {
  auto answer = nolm::testing::run(
      nolm::machines::ask_machine(machine, "list_session_index_items", json{{"archived", false}}));
  return answer.has_value();
}

struct Series {
  const char* name;
  std::vector<double> ms;
  double at(double q) const {
    std::vector<double> sorted = ms;
    std::sort(sorted.begin(), sorted.end());
    return sorted[std::min(sorted.size() - 1, static_cast<size_t>(q * sorted.size()))];
  }
};

Series measure(const char* name, const std::function<bool()>& call) {
  Series out{name, {}};
  (void)call();  // warm up: the link (or the tunnel) opens here
  for (int i = 0; i < kCalls; ++i) {
    const auto started = Clock::now();
    if (!call()) {
      std::fprintf(stderr, "%s: call %d failed\n", name, i);
      std::exit(1);
    }
    out.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
  }
  return out;
}

void BM_KeptLinkThroughTheTunnel(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(call_kept(tunnelled));
}
BENCHMARK(BM_KeptLinkThroughTheTunnel)->Unit(benchmark::kMicrosecond);

void BM_LinkPerCallThroughTheTunnel(benchmark::State& state) {
  auto reach = *nolm::machines::local_ws_url(tunnelled.id);
  for (auto _ : state) benchmark::DoNotOptimize(call_once(reach.address, reach.token));
}
BENCHMARK(BM_LinkPerCallThroughTheTunnel)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("NOLM_BENCH_NAMESPACE")) {
    // Again inside a namespace of its own, with loopback up.
    std::string self = fs::read_symlink("/proc/self/exe").string();
    std::vector<std::string> args{"/usr/bin/unshare",
                                  "-m",
                                  "-n",
                                  "sh",
                                  "-c",
                                  "ip link set lo up && NOLM_BENCH_NAMESPACE=1 exec \"$0\" \"$@\"",
                                  self};
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    std::vector<char*> raw;
    for (auto& a : args) raw.push_back(a.data());
    raw.push_back(nullptr);
    ::execv(raw[0], raw.data());
    std::perror("unshare");
    return 1;
  }
  nolm::testing::TempDir near_home;
  ::setenv("NOLM_HOME", near_home.path().c_str(), 1);
  far = new FarSide();
  far->make();
  if (!far->failure.empty()) {
    std::fprintf(stderr, "machine_link: %s\n", far->failure.c_str());
    return 1;
  }
  tunnelled.id = "b-tunnel";
  tunnelled.name = "B";
  passwd* me = ::getpwuid(::getuid());
  tunnelled.ssh =
      nolm::ssh::Target{std::string(me ? me->pw_name : "root") + "@127.0.0.1", far->ssh_port};
  direct.id = "b-direct";
  direct.name = "B direct";
  direct.url = "ws://127.0.0.1:" + std::to_string(nolm::ssh::kRemoteServerPort);
  nolm::testing::write_file(near_home.path() / "servers.json",
                            nolm::json::to_string(std::vector{tunnelled, direct}));
  (void)nolm::testing::run(
      nolm::store::store_credential(nolm::machines::server_key(direct.id), far->token));

  std::vector<Series> all;
  all.push_back(measure("kept link, tunnel", [] { return call_kept(tunnelled); }));
  all.push_back(measure("kept link, direct", [] { return call_kept(direct); }));
  auto reach = nolm::machines::local_ws_url(tunnelled.id);
  if (!reach) {
    std::fprintf(stderr, "machine_link: the tunnel was not kept\n");
    return 1;
  }
  all.push_back(
      measure("link per call, tunnel", [&] { return call_once(reach->address, reach->token); }));
  all.push_back(
      measure("link per call, direct", [&] { return call_once(direct.url, far->token); }));

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();

  std::printf("\n%d sequential list_session_index_items each (ms):\n", kCalls);
  std::printf("  %-24s %8s %8s\n", "", "p50", "p99");
  for (const auto& s : all) std::printf("  %-24s %8.3f %8.3f\n", s.name, s.at(0.5), s.at(0.99));
  const double kept = all[0].at(0.5), per_call = all[2].at(0.5);
  std::printf("  through the tunnel, a link per call takes %.1fx the kept link's p50\n",
              per_call / kept);
  std::printf("  the tunnel adds %.3f ms p50 to a kept link's call\n", kept - all[1].at(0.5));

  nolm::machines::drop_machine_link(tunnelled.id);
  nolm::machines::drop_machine_link(direct.id);
  nolm::testing::run(nolm::machines::drop_machine_tunnel(tunnelled.id));
  delete far;
  return 0;
}
