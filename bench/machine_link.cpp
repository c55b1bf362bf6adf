// bench-deps: -Wl,--start-group nolm_ssh nolm_machines nolm_runtime nolm_events nolm_store
// nolm_remote nolm_secrets nolm_bots nolm_harness nolm_routines nolm_library nolm_account
// nolm_reduced_events nolm_git nolm_analytics nolm_protocol nolm_records nolm_platform nolm_shared
// -Wl,--end-group bench-programs: nolm nolm-serve
//
// The link to another machine: 200 sequential list_session_index_items to a
// far server through its SSH tunnel, beside the same to its direct "ws://"
// address, through ask_machine (a link of its own for each call) and over
// the bench's own bare link per call (connect, hello, welcome, call, answer,
// close) as the baseline, p50 and p99 of each.
//
// It makes its own far side (far_side.h): needs root, unshare, ip and sshd.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>
#include <vector>

#include "far_side.h"
#include "machines/machine_link.h"
#include "machines/machine_tunnels.h"
#include "machines/machines.h"
#include "store/credentials.h"
#include "store/data_dir.h"
#include "timing.h"
#include "ws_client.h"

namespace {

using nlohmann::json;

constexpr int kCalls = 200;

bench::FarSide* far = nullptr;
nolm::machines::ServerConfig tunnelled, direct;

// One call over a bare link of its own: the least a call costs.
bool call_once(const std::string& address, const std::string& token) {
  bench::BareLink link(address, token);
  if (!link.call("list_session_index_items", json{{"archived", false}})) return false;
  link.close();
  return true;
}

bool call_asked(const nolm::machines::ServerConfig& machine) {
  auto answer = nolm::testing::run(
      nolm::machines::ask_machine(machine, "list_session_index_items", json{{"archived", false}}));
  return answer.has_value();
}

void BM_AskMachineThroughTheTunnel(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(call_asked(tunnelled));
}
BENCHMARK(BM_AskMachineThroughTheTunnel)->Unit(benchmark::kMicrosecond);

void BM_BareLinkThroughTheTunnel(benchmark::State& state) {
  auto reach = *nolm::machines::local_ws_url(tunnelled.id);
  for (auto _ : state) benchmark::DoNotOptimize(call_once(reach.address, reach.token));
}
BENCHMARK(BM_BareLinkThroughTheTunnel)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  if (int failed = bench::enter_loopback_namespace(argc, argv)) return failed;
  nolm::testing::TempDir near_home;
  ::setenv("NOLM_HOME", near_home.path().c_str(), 1);
  far = new bench::FarSide();
  far->make();
  if (!far->failure.empty()) {
    std::fprintf(stderr, "machine_link: %s\n", far->failure.c_str());
    return 1;
  }
  tunnelled.id = "b-tunnel";
  tunnelled.name = "B";
  tunnelled.ssh = nolm::ssh::Target{bench::far_login(), far->ssh_port};
  direct.id = "b-direct";
  direct.name = "B direct";
  direct.url = "ws://127.0.0.1:" + std::to_string(nolm::ssh::kRemoteServerPort);
  nolm::testing::write_file(near_home.path() / "servers.json",
                            nolm::json::to_string(std::vector{tunnelled, direct}));
  (void)nolm::testing::run(
      nolm::store::store_credential(nolm::machines::server_key(direct.id), far->token));

  std::vector<bench::Series> all;
  all.push_back(
      bench::measure(kCalls, "ask_machine, tunnel", [] { return call_asked(tunnelled); }));
  all.push_back(bench::measure(kCalls, "ask_machine, direct", [] { return call_asked(direct); }));
  auto reach = nolm::machines::local_ws_url(tunnelled.id);
  if (!reach) {
    std::fprintf(stderr, "machine_link: the tunnel was not kept\n");
    return 1;
  }
  all.push_back(bench::measure(kCalls, "bare link, tunnel",
                               [&] { return call_once(reach->address, reach->token); }));
  all.push_back(bench::measure(kCalls, "bare link, direct",
                               [&] { return call_once(direct.url, far->token); }));

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();

  std::printf("\n%d sequential list_session_index_items each (ms):\n", kCalls);
  std::printf("  %-24s %8s %8s\n", "", "p50", "p99");
  for (const auto& s : all) std::printf("  %-24s %8.3f %8.3f\n", s.name, s.at(0.5), s.at(0.99));
  const double asked = all[0].at(0.5), bare = all[2].at(0.5);
  std::printf("  through the tunnel, ask_machine takes %.1fx the bare link's p50\n", asked / bare);
  std::printf("  the tunnel adds %.3f ms p50 to ask_machine's call\n", asked - all[1].at(0.5));

  nolm::testing::run(nolm::machines::drop_machine_tunnel(tunnelled.id));
  delete far;
  return 0;
}
