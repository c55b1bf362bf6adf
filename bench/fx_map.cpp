// bench-deps: nolm_fx
// Maps a 100,000-line fx stream (a turn recorded from the fake fx, its
// message chunks repeated so that most lines are chunks) the way the output
// reader does once the conversation is open: the prompt-reply check, line
// classification, the strict update record and the event mapping; reads the
// same lines with a plain DOM parse as the baseline; prints updates per
// second and heap allocations per line for both.

#include "recorded_stream.h"

#include <atomic>
#include <memory>

#include "harness/codex/rpc.h"
#include "harness/fx/mapper.h"
#include "harness/fx/reader.h"
#include "harness/fx/records.h"
#include "harness/fx/session.h"

namespace bench {

using namespace nolm::fx;

bool is_update(const std::string& line) {
  return line.find(R"("method": "session/update")") != std::string::npos;
}
bool is_chunk(const std::string& line) {
  return line.find(R"("sessionUpdate": "agent_message_chunk")") != std::string::npos;
}

const std::vector<std::string> lines = make_stream({.recording = "tests/fx/recorded/turn.jsonl",
                                                    .keep = is_update,
                                                    .streamed = is_chunk,
                                                    .repeat = 200});

// A session whose client writes into `cat`: replies find no waiting request.
FxSession& session() {
  static FxSession* s = [] {
    auto* made = new FxSession(
        "fx-conv-1",
        nolm::codex::RpcClient::start(nolm::runtime::Runtime::global().executor(), cat_input()));
    made->prompt_id.set(3);  // the turn's prompt is in flight
    return made;
  }();
  return *s;
}

std::size_t updates = 0;

// One pass: every line through the reader's steps, mapped by a fresh mapper
// as one fx's output reader does.
void map_pass() {
  FxMapper mapper = new_fx_mapper("s1", std::make_shared<std::atomic<uint64_t>>(0));
  std::size_t seen = 0;
  for (const auto& line : lines) {
    auto parsed = nlohmann::json::parse(line, nullptr, false);
    if (check_prompt_reply(parsed, session())) {
      std::fprintf(stderr, "a reply: %s\n", line.c_str());
      std::exit(1);
    }
    auto classified = nolm::codex::route_rpc_value(session().rpc, std::move(parsed));
    auto* note = std::get_if<nolm::codex::rpc_line::Notification>(&classified);
    if (!note || note->method != "session/update") continue;
    auto read = read_update_line(line);
    if (!read) {
      std::fprintf(stderr, "%s: %s\n", read.error().c_str(), line.c_str());
      std::exit(1);
    }
    ++seen;
    FxInput in = input::Update{std::move(read->update)};
    auto events = map_fx_input(mapper, in);
    benchmark::DoNotOptimize(events);
  }
  updates = seen;
}

}  // namespace bench

int main(int argc, char** argv) {
  using namespace bench;
  return run_mapping_bench(
      argc, argv,
      {.case_name = "BM_ReadAndMap",
       .label = "check, classify, read and map",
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
