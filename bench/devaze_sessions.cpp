// bench-deps: nolm_devaze_core
// The overlay reading a list_session_index_items answer of 5,000 sessions
// (an answer frame as the link receives it, every index key present) into
// its Session records, beside a plain nlohmann parse of the same bytes.

#include <benchmark/benchmark.h>

#include "timing.h"

#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "server/calls.h"

namespace bench {

// Compares two ways of reading one large answer held in memory: routing it into session records
// and parsing it into a plain DOM. frame() builds the text on first use and keeps it, so
// read_sessions() and dom_parse() work on identical bytes. Both return the number of sessions
// found, which gives each pass a result that depends on the parse. main checks that number for the
// first reader, then times both and relates the two.
std::string answer_frame() {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (int i = 0; i < 5000; ++i) {
    const std::string id = "0f0e0d0c-0000-4000-8000-" + std::to_string(100000000000 + i);
    // An ordered_json keeps the keys in the order written here, where a plain json would sort
    // them. Every third session, starting with 0, is a codex one: 1,667 of the 5,000.
    list.push_back(nlohmann::ordered_json{
        {"sessionId", id},
        {"harness", i % 3 ? "claude_code" : "codex"},
        {"cwd", "/home/user/work/project-" + std::to_string(i % 40)},
        {"projectPath", "/home/user/work/project-" + std::to_string(i % 40)},
        {"branch", "feature/" + std::to_string(i)},
        {"worktreeName", nullptr},
        {"worktreeRemoved", false},
        {"title", "Fix the flaky upload test in the " + std::to_string(i) + "th module"},
        {"titleLocked", false},
        {"model", "opus"},
        {"effort", "high"},
        {"permissionMode", "acceptEdits"},
        {"fast", false},
        {"status", "idle"},
        {"forkFrom", nullptr},
        {"threadId", id},
        {"issues", nlohmann::ordered_json::array()},
        {"parentSessionId", nullptr},
        {"created", "2026-12-01T10:00:00.000Z"},
        {"modified", "2026-12-20T10:00:00.000Z"},
        {"archived", false},
        {"pinned", false},
        {"hidden", false},
        {"aside", false},
        {"continueOff", false},
        {"need", {{"text", "review the change"}, {"at", "2026-12-20T10:00:00.000Z"}}}});
  }
  return nlohmann::ordered_json{{"id", 1}, {"ok", list}}.dump();
}

const std::string& frame() {
  static const std::string text = answer_frame();
  return text;
}

size_t read_sessions() {
  auto value = nolm::json::from_str<nolm::json::Value>(frame());
  nolm::devaze::RequestBook book;
  // The refresh is entered in a new book on each pass, so that the answer with id 1, the id
  // frame() carries, has a request to belong to. Nothing is sent.
  book.write(nolm::devaze::RefreshSessions{});
  auto event = book.route_answer(1, *value);
  // std::get throws if the answer was routed to another kind of event, so a wrong route cannot be
  // timed unnoticed.
  return std::get<nolm::devaze::app::Sessions>(*event).sessions.size();
}

size_t dom_parse() { return nlohmann::json::parse(frame())["ok"].size(); }

void BM_ReadSessions(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(read_sessions());
}
void BM_DomParse(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(dom_parse());
}
BENCHMARK(BM_ReadSessions)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DomParse)->Unit(benchmark::kMillisecond);

}  // namespace bench

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  // Besides checking the count, this call makes sure the frame is built before the timed passes,
  // even when no registered benchmark ran.
  if (bench::read_sessions() != 5000) return 1;
  const double ours = bench::seconds_per_pass(bench::read_sessions);
  const double dom = bench::seconds_per_pass(bench::dom_parse);
  // Counted in millions of bytes, so 4 MB read in 0.020 s shows as 200 MB/s.
  const double mb = static_cast<double>(bench::frame().size()) / 1e6;
  std::printf("%.1f MB, 5000 sessions\n", mb);
  std::printf("into Session records: %.1f ms (%.0f MB/s)\n", ours * 1e3, mb / ours);
  std::printf("plain DOM parse:      %.1f ms (%.0f MB/s)\n", dom * 1e3, mb / dom);
  // Here the baseline is the numerator, so higher is better: 30 ms for the DOM against 20 ms for
  // the records prints 1.50x.
  std::printf("the overlay's read is %.2fx the speed of the DOM parse\n", dom / ours);
  return 0;
}
