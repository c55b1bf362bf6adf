// bench-deps: nolm_codex
// Maps a 100,000-line Codex app-server stream (lines recorded from the real
// program, its streamed deltas repeated so that most lines are deltas)
// through the line classification, the notification records and the event
// mapping, and reads the same lines with a plain DOM parse as the baseline;
// prints notifications per second and heap allocations per line for both.

#include "recorded_stream.h"

#include <atomic>
#include <memory>

#include "harness/codex/mapper.h"
#include "harness/codex/rpc.h"

namespace bench {

using namespace nolm::codex;

bool is_delta(const std::string& line) {
  return line.find(R"("method":"item/agentMessage/delta")") != std::string::npos;
}

const std::vector<std::string> lines =
    make_stream({.recording = "tests/codex/recorded/app_server.jsonl", .streamed = is_delta});

// A client whose requests go to `cat`: replies find no waiting request.
RpcClient& client() {
  static RpcClient c = RpcClient::start(nolm::runtime::Runtime::global().executor(), cat_input());
  return c;
}

std::size_t notifications = 0;

// One pass: every line classified and, when it is a notification, read and
// mapped by a fresh mapper, as one app server's output task does.
void map_pass() {
  CodexMapper mapper("s1", std::make_shared<std::atomic<uint64_t>>(0));
  std::size_t seen = 0;
  for (const auto& line : lines) {
    auto classified = parse_rpc_line(client(), line);
    auto* note = std::get_if<rpc_line::Notification>(&classified);
    if (!note) continue;
    ++seen;
    auto parsed = parse_notification(note->method, note->params);
    if (!parsed) {
      std::fprintf(stderr, "map failed: %s\n", parsed.error().c_str());
      std::exit(1);
    }
    auto events = mapper.map_notification(std::move(*parsed));
    benchmark::DoNotOptimize(events);
  }
  notifications = seen;
}

}  // namespace bench

int main(int argc, char** argv) {
  using namespace bench;
  return run_mapping_bench(
      argc, argv,
      {.case_name = "BM_ClassifyReadAndMap",
       .label = "classify, read and map",
       .lines = &lines,
       .map_pass = map_pass,
       .describe =
           [] {
             return std::to_string(lines.size()) + " lines, " + std::to_string(notifications) +
                    " notifications, " + std::to_string(count_lines(lines, is_delta)) +
                    " of them deltas";
           },
       .unit = "notifications",
       .items = [] { return notifications; }});
}
