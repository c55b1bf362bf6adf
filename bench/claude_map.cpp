// bench-deps: nolm_claude_code
// Maps a 100,000-line Claude Code stream (lines recorded from the real
// program, its streamed deltas repeated so that most lines are deltas) through
// the line reader and the event mapping, and reads the same lines with a plain
// DOM parse as the baseline; prints lines per second and heap allocations per
// line for both.

#include "recorded_stream.h"

#include <atomic>
#include <memory>

#include "harness/claude_code/mapper.h"
#include "harness/claude_code/records.h"

namespace bench {

using namespace nolm::claude_code;

bool is_delta(const std::string& line) {
  return line.find(R"("type":"content_block_delta")") != std::string::npos;
}

const std::vector<std::string> lines =
    make_stream({.recording = "tests/claude_code/recorded/session.jsonl", .streamed = is_delta});

// One pass: every line read and mapped by a fresh mapping state, as one
// agent process's output task does.
void map_pass() {
  ClaudeMapState state(std::make_shared<std::atomic<uint64_t>>(0),
                       std::make_shared<PendingPermissions>());
  for (const auto& line : lines) {
    auto event = read_claude_event(line);
    if (!event) {
      std::fprintf(stderr, "read failed: %s\n", event.error().c_str());
      std::exit(1);
    }
    auto mapped = map_claude_event(state, std::move(*event));
    if (!mapped) {
      std::fprintf(stderr, "map failed: %s\n", mapped.error().c_str());
      std::exit(1);
    }
    benchmark::DoNotOptimize(mapped);
  }
}

}  // namespace bench

int main(int argc, char** argv) {
  using namespace bench;
  return run_mapping_bench(argc, argv,
                           {.case_name = "BM_ReadAndMap",
                            .label = "read and map",
                            .lines = &lines,
                            .map_pass = map_pass,
                            .describe = [] {
                              return std::to_string(lines.size()) + " lines, " +
                                     std::to_string(count_lines(lines, is_delta)) +
                                     " of them deltas";
                            }});
}
