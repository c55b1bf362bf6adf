// bench-deps: nolm_opencode
// Reads and maps a 100,000-line OpenCode session/update stream (lines
// recorded from the real program, its reply chunks repeated so that most
// lines are chunks) through the line classification, the strict update
// records and the event mapping, and reads the same lines with a plain DOM
// parse as the baseline; prints lines per second and heap allocations per
// line for both.

#include "recorded_stream.h"

#include <atomic>
#include <memory>

#include "harness/codex/rpc.h"
#include "harness/opencode/mapper.h"
#include "harness/opencode/output.h"

namespace bench {

using namespace nolm::opencode;

bool is_chunk(const std::string& line) {
  return line.find(R"("sessionUpdate":"agent_message_chunk")") != std::string::npos;
}

const std::vector<std::string> lines = make_stream(
    {.recording = "tests/opencode/recorded/session_updates.jsonl",
     .keep =
         [](const std::string& l) {
           return l.find(R"("method":"session/update")") != std::string::npos;
         },
     .streamed = is_chunk});

// A client whose requests go to `cat`.
nolm::codex::RpcClient& client() {
  static nolm::codex::RpcClient c =
      nolm::codex::RpcClient::start(nolm::runtime::Runtime::global().executor(), cat_input());
  return c;
}

// One pass as one OpenCode's output reader makes it: every line classified,
// each update read strictly from its text and mapped by a fresh mapper.
void map_pass() {
  auto mapper = new_opencode_mapper("s1", std::make_shared<std::atomic<uint64_t>>(0));
  for (const auto& line : lines) {
    auto classified = nolm::codex::parse_rpc_line(client(), line);
    if (!std::holds_alternative<nolm::codex::rpc_line::Notification>(classified)) continue;
    auto read = read_update_line(line);
    if (!read) {
      std::fprintf(stderr, "read failed: %s\n", read.error().c_str());
      std::exit(1);
    }
    auto events = map_opencode_input(mapper, input::Update{std::move(read->update)});
    benchmark::DoNotOptimize(events);
  }
}

}  // namespace bench

int main(int argc, char** argv) {
  using namespace bench;
  return run_mapping_bench(argc, argv,
                           {.case_name = "BM_ReadAndMap",
                            .label = "classify, read and map",
                            .lines = &lines,
                            .map_pass = map_pass,
                            .describe = [] {
                              return std::to_string(lines.size()) + " session/update lines, " +
                                     std::to_string(count_lines(lines, is_chunk)) +
                                     " of them reply chunks";
                            }});
}
