// bench-deps: nolm_mcp_server nolm_store
// The MCP endpoint on loopback: 8 clients, each on one kept-alive
// connection, sending authenticated "ping"s and, on the same connections,
// requests without a token that are answered 401. Requests per second and
// the 99th percentile of each kind, measured in one run. Then one client on
// one kept-alive connection: a small call of a product tool (list_projects)
// beside "ping", in three rounds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <thread>
#include <vector>

#include <cstdlib>
#include <filesystem>

#include "mcp/auth/access_tokens.h"
#include "mcp/mcp_fixture.h"
#include "mcp_server/dispatch.h"
#include "store/data_dir.h"
#include "support/temp_dir.h"

namespace {

using namespace nolm::mcp;
using Clock = std::chrono::steady_clock;

// Measures round trips as a client sees them, from just before a request is sent until its reply
// is read. In the first part, client threads fill latency lists of their own, which are merged,
// reduced to figures and left in g_run for main to print. tool_call_beside_ping then starts a
// second server with the product tools and a fresh data directory, and compares medians instead of
// tails. Both parts issue the token from the running server's own auth object, so the server has
// to exist before the request headers can be built.
constexpr int kClients = 8;
constexpr auto kStretch = std::chrono::seconds(2);
const std::string kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";

struct Figures {
  double per_second = 0;
  double p99_us = 0;
};

struct Run {
  Figures authed;
  Figures refused;
};
// Written by the benchmark and read by main once the benchmarks have run. It stays all zero if a
// filter leaves the benchmark out.
Run g_run;

// Sorts the caller's list in place. An empty list gives zeros, which avoids indexing into nothing;
// 400 samples over 2 seconds give 200 per second and the p99 at index 396.
Figures figures_of(std::vector<double>& latencies, double seconds) {
  Figures out;
  if (latencies.empty()) return out;
  std::sort(latencies.begin(), latencies.end());
  out.per_second = latencies.size() / seconds;
  out.p99_us = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
  return out;
}

void BM_PingsBeside401s(benchmark::State& state) {
  testing::LoopbackMcp mcp;
  auth::Grant grant{"bench", "client", "Bench", auth::Access::Full, "", "", "", ""};
  std::string token = auth::issue_tokens(mcp.auth(), grant).access;
  const std::string authed = "Host: 127.0.0.1\r\nAuthorization: Bearer " + token + "\r\n";
  const std::string bare = "Host: 127.0.0.1\r\n";
  for (auto _ : state) {
    // Each thread appends to the lists at its own index, so no lock is needed, and the lists are
    // read after the joins.
    std::vector<std::vector<double>> authed_times(kClients), refused_times(kClients);
    std::vector<std::thread> clients;
    auto start = Clock::now();
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back([&, i] {
        testing::RawClient client(mcp.port());
        // The time is checked before a send, so a request begun just inside the stretch still
        // completes and counts. Waiting for each reply keeps one request in flight per connection.
        for (int n = 0; Clock::now() - start < kStretch; ++n) {
          // Every fourth request carries no token.
          bool with_token = n % 4 != 3;
          auto sent = Clock::now();
          client.request("POST", "/mcp", kPing, with_token ? authed : bare);
          auto reply = client.read_reply();
          // A missing reply ends this client early; the times it has already stored still count.
          if (!reply) return;
          double us = std::chrono::duration<double, std::micro>(Clock::now() - sent).count();
          (with_token ? authed_times : refused_times)[i].push_back(us);
        }
      });
    }
    for (auto& c : clients) c.join();
    // Taken after the joins, so it covers the last replies too. Both kinds are divided by this
    // same wall time.
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> all_authed, all_refused;
    for (int i = 0; i < kClients; ++i) {
      all_authed.insert(all_authed.end(), authed_times[i].begin(), authed_times[i].end());
      all_refused.insert(all_refused.end(), refused_times[i].begin(), refused_times[i].end());
    }
    g_run.authed = figures_of(all_authed, seconds);
    g_run.refused = figures_of(all_refused, seconds);
    state.SetIterationTime(seconds);
  }
}
// One iteration is a whole stretch, and its length comes from SetIterationTime, so server start
// and token issue stay out of the reported time.
BENCHMARK(BM_PingsBeside401s)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

const std::string kToolCall =
    R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"list_projects","arguments":{}}})";
// The printed line reads sorted entries 0, 1 and 2 as minimum, median and maximum, which fits
// exactly three rounds.
constexpr int kRounds = 3;
constexpr int kOneClientCalls = 2000;

// Works on a copy, so the caller's order is kept, and needs at least one value. An even count
// gives the upper middle: index 1000 of 2,000.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One client, one connection: the median round trip of a tool call and of a
// ping, the two taking turns; a failed or wrong answer ends the program.
void tool_call_beside_ping() {
  // Declared first so that it is destroyed last: the client goes first, then the server, then the
  // sink the tools were given, then this directory.
  nolm::testing::TempDir home;
  ::setenv("NOLM_HOME", (home / "data").c_str(), 1);
  nolm::store::forget_data_dir_for_tests();
  nolm::events::EventSink sink;
  testing::LoopbackMcp mcp({}, {}, product_tools(sink));
  auth::Grant grant{"bench", "client", "Bench", auth::Access::Full, "", "", "", ""};
  std::string token = auth::issue_tokens(mcp.auth(), grant).access;
  const std::string headers = "Host: 127.0.0.1\r\nAuthorization: Bearer " + token + "\r\n";
  testing::RawClient client(mcp.port());
  auto timed = [&](const std::string& body) {
    auto sent = Clock::now();
    client.request("POST", "/mcp", body, headers);
    auto reply = client.read_reply();
    double us = std::chrono::duration<double, std::micro>(Clock::now() - sent).count();
    // The clock has already stopped, so these checks add nothing to the result. A JSON-RPC error
    // can arrive under status 200, hence the search of the body.
    if (!reply || reply->status != 200 || reply->body.find("\"error\"") != std::string::npos) {
      std::fprintf(stderr, "mcp_endpoint: %s was not answered: %s\n", body.c_str(),
                   reply ? reply->body.c_str() : "(no reply)");
      std::exit(1);
    }
    return us;
  };
  timed(kToolCall);  // warm
  std::vector<double> ratios, calls, pings;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<double> call_us, ping_us;
    for (int i = 0; i < kOneClientCalls; ++i) {
      // Calls and pings alternate, so a slow spell on the machine falls on both kinds alike.
      call_us.push_back(timed(kToolCall));
      ping_us.push_back(timed(kPing));
    }
    calls.push_back(median(call_us));
    pings.push_back(median(ping_us));
    // Pairs the two medians of one round, so it must come before the sorts below: 90 us over 60 us
    // gives 1.50.
    ratios.push_back(calls.back() / pings.back());
  }
  // Each list is sorted by itself, so the first ratio printed need not belong to the first call
  // and ping figures.
  std::sort(ratios.begin(), ratios.end());
  std::sort(calls.begin(), calls.end());
  std::sort(pings.begin(), pings.end());
  std::printf(
      "one kept-alive connection: tools/call list_projects median %.0f/%.0f/%.0f us, ping "
      "%.0f/%.0f/%.0f us; ratio min/median/max %.2f/%.2f/%.2f (goal 2x)\n",
      calls[0], calls[1], calls[2], pings[0], pings[1], pings[2], ratios[0], ratios[1], ratios[2]);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // With no refused samples the 401's p99 is zero, and the ratio prints as 0.00 instead of
  // dividing by it.
  std::printf(
      "mcp ping with a token: %.0f requests/s, p99 %.0f us; without (401): %.0f requests/s, "
      "p99 %.0f us (%.2fx the 401's p99), %d clients on kept-alive connections\n",
      g_run.authed.per_second, g_run.authed.p99_us, g_run.refused.per_second, g_run.refused.p99_us,
      g_run.refused.p99_us > 0 ? g_run.authed.p99_us / g_run.refused.p99_us : 0.0, kClients);
  tool_call_beside_ping();
  return 0;
}
