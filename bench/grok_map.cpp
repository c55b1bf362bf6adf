// bench-deps: nolm_grok
// Maps a 100,000-line grok stream (a turn recorded from the fake grok, its
// message chunks repeated so that most lines are chunks) the way the output
// reader does: line classification, the notification and update records,
// and the event mapping; reads the same lines with a plain DOM parse as the
// baseline; prints updates per second and heap allocations per line for both.

#include "recorded_stream.h"

#include <atomic>
#include <memory>

#include "harness/codex/rpc.h"
#include "harness/grok/mapper.h"
#include "harness/grok/notifications.h"

namespace bench {

using namespace nolm::grok;

bool is_chunk(const std::string& line) {
  return line.find(R"("sessionUpdate":"agent_message_chunk")") != std::string::npos;
}

const std::vector<std::string> lines = make_stream(
    {.recording = "tests/grok/recorded/turn.jsonl", .streamed = is_chunk, .repeat = 200});

// A client whose requests go to `cat`: replies find no waiting request.
nolm::codex::RpcClient& client() {
  static nolm::codex::RpcClient c =
      nolm::codex::RpcClient::start(nolm::runtime::Runtime::global().executor(), cat_input());
  return c;
}

std::size_t updates = 0;

// One pass: every line classified and, when it is an update, read and
// mapped by a fresh mapper, as one grok's output reader does.
void map_pass() {
  GrokMapper mapper = new_grok_mapper("s1", std::make_shared<std::atomic<uint64_t>>(0), 131072);
  std::size_t seen = 0;
  for (const auto& line : lines) {
    auto classified = nolm::codex::parse_rpc_line(client(), line);
    auto* note = std::get_if<nolm::codex::rpc_line::Notification>(&classified);
    if (!note) continue;
    auto verdict = classify_grok_notification(note->method, note->params);
    auto* update = std::get_if<UpdateNotification>(&verdict);
    if (!update) {
      std::fprintf(stderr, "not an update: %s\n", line.c_str());
      std::exit(1);
    }
    ++seen;
    GrokMapperInput in = input::Update{std::move(update->update)};
    auto events = map_grok_input(mapper, std::move(in));
    benchmark::DoNotOptimize(events);
  }
  updates = seen;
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
             return std::to_string(lines.size()) + " lines, " + std::to_string(updates) +
                    " updates, " + std::to_string(count_lines(lines, is_chunk)) +
                    " of them message chunks";
           },
       .unit = "updates",
       .items = [] { return updates; }});
}
