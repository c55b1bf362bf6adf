// bench-deps: -Wl,--start-group nolm_servers nolm_ssh nolm_machines nolm_runtime nolm_store
// nolm_events -Wl,--end-group bench-programs: nolm nolm-serve
//
// The registry's calls to servers: 1,000 sequential call_server round trips
// to C at its "ws://" address over the registry's kept link, beside the same
// calls from a bare WebSocket client on a link of its own (hello once, then
// call after call), and 1,000 to B over SSH through the forward its
// connection task keeps, beside a bare client through that same forward;
// p50 and p99 of each, in the same run. C and B are the built nolm-serve;
// the registry runs in this process. It makes B's far side (far_side.h):
// needs root, unshare, ip and sshd.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>
#include <vector>

#include "events/event_sink.h"
#include "far_side.h"
#include "server_registry/registry.h"
#include "server_registry/start.h"
#include "store/data_dir.h"
#include "timing.h"
#include "ws_client.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr int kCalls = 1000;
constexpr const char* kB = "b0000001";

std::string c_id;

bool call_server(const std::string& id) {
  return nolm::testing::run(nolm::servers::call_server(id, "share_machines", json::object()))
      .has_value();
}

void BM_CallServer(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(call_server(c_id));
}
BENCHMARK(BM_CallServer)->Unit(benchmark::kMicrosecond);

void BM_CallServerThroughTheForward(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(call_server(kB));
}
BENCHMARK(BM_CallServerThroughTheForward)->Unit(benchmark::kMicrosecond);

bool connected(const std::string& id) {
  auto v = nolm::servers::find_server_view(id);
  return v && v->status == nolm::servers::ServerStatus::Connected;
}

}  // namespace

int main(int argc, char** argv) {
  if (int failed = bench::enter_loopback_namespace(argc, argv)) return failed;
  nolm::testing::TempDir scratch;
  const fs::path here = scratch / "here";
  const fs::path c_home = scratch / "c";
  fs::create_directories(here);
  fs::create_directories(c_home);
  ::setenv("NOLM_HOME", here.c_str(), 1);
  ::setenv("NOLM_NO_ANALYTICS", "1", 1);
  nolm::store::forget_data_dir_for_tests();

  auto* far = new bench::FarSide();
  far->make();
  if (!far->failure.empty()) {
    std::fprintf(stderr, "server_calls: %s\n", far->failure.c_str());
    return 1;
  }
  nolm::testing::Program serve = nolm::testing::start_program(
      "nolm-serve", {},
      nolm::testing::environment_with({{"NOLM_HOME", c_home.string()}, {"HOME", c_home.string()}}),
      scratch / "serve.err");
  if (!serve.wait_for_output("listening on")) {
    std::fprintf(stderr, "server_calls: C did not start\n");
    return 1;
  }
  auto port = nolm::testing::announced_port(serve.stderr_text());
  std::string token = nolm::testing::slurp(c_home / "serve-token");
  while (!token.empty() && (token.back() == '\n' || token.back() == ' ')) token.pop_back();
  if (!port || token.empty()) {
    std::fprintf(stderr, "server_calls: no port or token of C\n");
    return 1;
  }
  const std::string c_url = "ws://127.0.0.1:" + std::to_string(*port);
  nolm::testing::write_file(
      here / "servers.json",
      json::array({{{"id", kB},
                    {"name", "B"},
                    {"url", ""},
                    {"ssh", {{"dest", bench::far_login()}, {"port", far->ssh_port}}}}})
          .dump());

  nolm::events::EventSink sink;
  // No server of this machine is started: only C's and B's links are measured.
  nolm::testing::run(nolm::servers::keep_local_server(sink, {.executable = "/nonexistent"}));
  auto added = nolm::testing::run(
      nolm::servers::add_server_command(c_url, token, std::string("cee"), std::nullopt));
  if (!added) {
    std::fprintf(stderr, "server_calls: %s\n", added.error().c_str());
    return 1;
  }
  c_id = (*added)["id"].get<std::string>();
  if (!nolm::testing::eventually([] { return connected(c_id) && connected(kB); },
                                 std::chrono::seconds(30))) {
    std::fprintf(stderr, "server_calls: the registry did not connect to C and B\n");
    return 1;
  }
  std::optional<nolm::servers::DevazeLink> forward;
  for (auto& link : nolm::servers::devaze_link_list()) {
    if (link.id == kB) forward = link;
  }
  bench::BareLink bare_c(c_url, token);
  if (!forward || bare_c.failed()) {
    std::fprintf(stderr, "server_calls: no bare link\n");
    return 1;
  }
  bench::BareLink bare_b(forward->url, forward->token);

  std::vector<bench::Series> all;
  all.push_back(bench::measure(kCalls, "call_server, C", [] { return call_server(c_id); }));
  all.push_back(bench::measure(kCalls, "bare client, C",
                               [&] { return bare_c.call("share_machines", json::object()); }));
  all.push_back(bench::measure(kCalls, "call_server, B forward", [] { return call_server(kB); }));
  all.push_back(bench::measure(kCalls, "bare client, B forward",
                               [&] { return bare_b.call("share_machines", json::object()); }));

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();

  std::printf("\n%d sequential share_machines calls each (ms):\n", kCalls);
  std::printf("  %-24s %8s %8s\n", "", "p50", "p99");
  for (const auto& s : all) std::printf("  %-24s %8.3f %8.3f\n", s.name, s.at(0.5), s.at(0.99));
  std::printf("  call_server takes %.2fx the bare client's p50 to C, %.2fx through B's forward\n",
              all[0].at(0.5) / all[1].at(0.5), all[2].at(0.5) / all[3].at(0.5));

  bare_c.close();
  bare_b.close();
  nolm::servers::reset_registry_for_tests();
  delete far;
  return 0;
}
