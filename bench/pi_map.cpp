// bench-deps: nolm_pi
// Reads and maps a 100,000-line pi RPC stream (lines recorded from the real
// pi 0.73.1, its message_update lines repeated so that most lines are
// streaming updates, as a long answer gives) through the reply routing, the
// event records and the event mapping, and reads the same lines with a plain
// DOM parse as the baseline; prints lines per second and heap allocations
// per line for both.

#include "recorded_stream.h"

#include <atomic>
#include <memory>

#include "harness/pi/mapper.h"
#include "harness/pi/rpc.h"

namespace bench {

using namespace nolm::pi;

bool is_update(const std::string& line) { return line.starts_with(R"({"type":"message_update")"); }

const std::vector<std::string> lines =
    make_stream({.recording = "tests/pi/recorded/pi_rpc.jsonl", .streamed = is_update});

// A client whose commands go to `cat`: replies find no waiting command.
PiRpc& client() {
  static PiRpc c = PiRpc::start(nolm::runtime::Runtime::global().executor(), cat_input());
  return c;
}

std::size_t events_made = 0;

// One pass: every line routed and, when it is no reply, read and mapped with
// a fresh state, as one pi process's output reader does.
void map_pass() {
  PiMapState state{"s1", std::make_shared<std::atomic<uint64_t>>(0),
                   std::make_shared<std::atomic<uint64_t>>(128000)};
  std::size_t made = 0;
  for (const auto& line : lines) {
    auto routed = client().route_response(line);
    if (!std::holds_alternative<route::Other>(routed)) continue;
    auto event = read_pi_event(line);
    if (!event || std::holds_alternative<event::Unknown>(*event)) {
      std::fprintf(stderr, "read failed: %s\n", line.substr(0, 120).c_str());
      std::exit(1);
    }
    auto events = map_pi_event(*event, state);
    made += events.size();
    benchmark::DoNotOptimize(events);
  }
  events_made = made;
}

}  // namespace bench

int main(int argc, char** argv) {
  using namespace bench;
  return run_mapping_bench(argc, argv,
                           {.case_name = "BM_RouteReadAndMap",
                            .label = "route, read and map",
                            .lines = &lines,
                            .map_pass = map_pass,
                            .describe = [] {
                              return std::to_string(lines.size()) + " lines, " +
                                     std::to_string(count_lines(lines, is_update)) +
                                     " of them message_update; " + std::to_string(events_made) +
                                     " agent events made";
                            }});
}
