// bench-deps: nolm_protocol nolm_browser
// Request lines and answer lines of the command-line protocol, read and
// written for a realistic mix (listing, messaging, browser driving, session
// starts, needs, answers with session lists), against a plain DOM parse and
// dump of the same lines.

#include <benchmark/benchmark.h>

#include "timing.h"

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "protocol/envelope.h"
#include "protocol/request_envelope.h"
#include "protocol/response.h"

namespace bench {

using namespace nolm::protocol;
namespace browser = nolm::browser;

// Fixed lists of requests and answers are turned into protocol lines once, in corpus(), and then
// read and written over and over beside a JSON DOM doing the same work. The passes are plain
// functions without arguments, so the benchmark cases, through run(), and the figures printed by
// main time the same code. The passes share the data built on first use by corpus(), and
// dom_values() is parsed from its lines; nothing changes either afterwards.
SessionSummary session(size_t i) {
  return SessionSummary{
      .session_id = "0193f1c2-7a10-7cc4-8a2b-" + std::to_string(100000000000 + i),
      .title = "Fix the flaky \"login\" test #" + std::to_string(i),
      .cwd = "/home/ada/.nolm/worktrees/shop/task-" + std::to_string(i),
      .project_path = "/home/ada/src/shop",
      .branch = "nolm/task-" + std::to_string(i),
      .worktree_name = "task-" + std::to_string(i),
      .status = i % 3 ? "idle" : "in_progress",
      .modified = "2026-12-19T06:30:12.345Z",
      .parent_session_id = i % 4 ? std::nullopt : std::optional<std::string>("0193f1c2-parent"),
      .hidden = false};
}

// The same count gives the same list on any platform: the seed is fixed, the standard defines
// mt19937's output, and a plain remainder is used instead of a library distribution, whose results
// may differ between implementations.
std::vector<Request> make_requests(size_t count) {
  std::mt19937 rng(11);
  std::vector<Request> out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    // Forty different ids take turns, ending in 100000000000 to 100000000039, so their length
    // never changes.
    const std::string sid = "0193f1c2-7a10-7cc4-8a2b-" + std::to_string(100000000000 + i % 40);
    // The number of case labels sets the share of a kind: listings and messages two in ten each,
    // browser actions three in ten, the others one in ten each. Of 4,000 requests about 1,200
    // drive the browser. Adding a case or changing the divisor shifts the mix, and the figures
    // with it.
    switch (rng() % 10) {
      case 0:
      case 1:
        out.push_back(ListSessions{.all = false, .project_path = "/home/ada/src/shop"});
        break;
      case 2:
      case 3:
        out.push_back(SendMessage{sid, "Run the checkout tests again and tell me what fails", sid});
        break;
      case 4:
        out.push_back(
            Browser{{sid, browser::action::Click{browser::locator::Role{"button", "Save", true}}}});
        break;
      case 5:
        out.push_back(
            Browser{{sid, browser::action::Type{browser::locator::Placeholder{"Email", false},
                                                "ada@example.com"}}});
        break;
      case 6:
        out.push_back(Browser{{sid, browser::action::Snapshot{true, true, std::nullopt}}});
        break;
      case 7:
        out.push_back(CreateSession{.prompt = "Add a retry to the payment webhook handler",
                                    .project_path = "/home/ada/src/shop",
                                    .parent_session_id = sid,
                                    .base = "main",
                                    .issues = {"NOL-53"}});
        break;
      case 8:
        out.push_back(SetNeed{sid, "Approve the database migration"});
        break;
      default:
        // Only a remainder of 9 gets here. This request carries another one inside, so the mix
        // also covers nesting.
        out.push_back(OnMachine{"studio", Request{StopSession{{sid}}}});
        break;
    }
  }
  return out;
}

// A generator of its own, so a change to the requests leaves the answers as they were. The six
// kinds are equally likely, about 667 each among 4,000.
std::vector<Response> make_answers(size_t count) {
  std::mt19937 rng(13);
  std::vector<Response> out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    switch (rng() % 6) {
      case 0: {
        response::Listed listed;
        // Eight summaries make this the longest kind of answer. Sessions 0, 3 and 6 are in
        // progress, 0 and 4 have a parent, and the quotes in each title must be escaped when
        // written.
        for (size_t k = 0; k < 8; ++k) listed.sessions.push_back(session(k));
        out.push_back(listed);
        break;
      }
      case 1:
        out.push_back(response::Sent{i % 2 == 0});
        break;
      case 2: {
        auto data = nolm::json::from_str<nolm::json::Value>(
            R"({"url":"http://localhost:5173/","title":"Shop","ok":true,"refs":["@e1","@e2","@e3"]})");
        out.push_back(response::Browser{"clicked button \"Save\"", *data});
        break;
      }
      case 3:
        out.push_back(response::Created{session(i), "main", std::nullopt});
        break;
      case 4:
        out.push_back(response::Session{session(i)});
        break;
      default:
        out.push_back(response::Error{"no session 0193f1c2-404"});
        break;
    }
  }
  return out;
}

// Entries match by position: request_lines[k] is envelopes[k] written out, and answer_lines[k] is
// answers[k]. bytes is the size of both sets of lines, without newlines.
struct Corpus {
  std::vector<Envelope> envelopes;
  std::vector<std::string> request_lines;
  std::vector<Response> answers;
  std::vector<std::string> answer_lines;
  size_t bytes = 0;
};

const Corpus& corpus() {
  static const Corpus c = [] {
    Corpus c;
    // The loop keeps the temporary vector alive, so each request can be moved out of it.
    for (auto& r : make_requests(4000)) c.envelopes.push_back(request_envelope(std::move(r)));
    for (const auto& e : c.envelopes) c.request_lines.push_back(write_request(e));
    c.answers = make_answers(4000);
    for (const auto& a : c.answers) c.answer_lines.push_back(write_response(a));
    // Relies on the writers ending a line with exactly one newline. If they stopped doing so, this
    // would cut off the last character of the JSON and the reading passes would abort.
    for (auto& l : c.request_lines) l.pop_back();  // as read: without the newline
    for (auto& l : c.answer_lines) l.pop_back();
    // Has to follow the trimming above, or the newlines would be counted too.
    for (const auto& l : c.request_lines) c.bytes += l.size();
    for (const auto& l : c.answer_lines) c.bytes += l.size();
    return c;
  }();
  return c;
}

// A line that can't be read back ends the program, so the pass also checks that what write_request
// wrote is accepted by read_request.
void read_requests() {
  for (const auto& line : corpus().request_lines) {
    auto e = read_request(line);
    if (!e) std::abort();
    benchmark::DoNotOptimize(e);
  }
}
// Starts from finished envelopes, so building them from requests is not part of the time.
void write_requests() {
  for (const auto& e : corpus().envelopes) benchmark::DoNotOptimize(write_request(e));
}
void read_answers() {
  for (const auto& line : corpus().answer_lines) {
    auto a = read_response_line(line);
    if (!a) std::abort();
    benchmark::DoNotOptimize(a);
  }
}
void write_answers() {
  for (const auto& a : corpus().answers) benchmark::DoNotOptimize(write_response(a));
}
// Goes through both sets of lines, so its time is to be held against read_requests and
// read_answers together.
void dom_parse() {
  for (const auto& line : corpus().request_lines)
    benchmark::DoNotOptimize(nlohmann::json::parse(line));
  for (const auto& line : corpus().answer_lines)
    benchmark::DoNotOptimize(nlohmann::json::parse(line));
}
// Parsed once and kept, so that dom_dump times the writing alone. Holds the requests first, then
// the answers.
const std::vector<nlohmann::json>& dom_values() {
  static const std::vector<nlohmann::json> all = [] {
    std::vector<nlohmann::json> v;
    for (const auto& l : corpus().request_lines) v.push_back(nlohmann::json::parse(l));
    for (const auto& l : corpus().answer_lines) v.push_back(nlohmann::json::parse(l));
    return v;
  }();
  return all;
}
void dom_dump() {
  for (const auto& v : dom_values()) benchmark::DoNotOptimize(v.dump());
}

// lines is the number of lines one pass handles; with it Google Benchmark reports lines per second
// instead of passes.
void run(benchmark::State& state, void (*pass)(), size_t lines) {
  for (auto _ : state) pass();
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * lines));
}
void BM_ReadRequestLines(benchmark::State& s) {
  // The size is worked out before run() is entered, so the corpus is already built when the timed
  // loop starts. The other cases rely on the same order, the DOM dump for dom_values() as well.
  run(s, read_requests, corpus().request_lines.size());
}
void BM_WriteRequestLines(benchmark::State& s) {
  run(s, write_requests, corpus().envelopes.size());
}
void BM_ReadAnswerLines(benchmark::State& s) { run(s, read_answers, corpus().answer_lines.size()); }
void BM_WriteAnswerLines(benchmark::State& s) { run(s, write_answers, corpus().answers.size()); }
void BM_DomParseSameLines(benchmark::State& s) {
  run(s, dom_parse, corpus().request_lines.size() + corpus().answer_lines.size());
}
void BM_DomDumpSameLines(benchmark::State& s) { run(s, dom_dump, dom_values().size()); }
BENCHMARK(BM_ReadRequestLines);
BENCHMARK(BM_WriteRequestLines);
BENCHMARK(BM_ReadAnswerLines);
BENCHMARK(BM_WriteAnswerLines);
BENCHMARK(BM_DomParseSameLines);
BENCHMARK(BM_DomDumpSameLines);

}  // namespace bench

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  using namespace bench;
  const Corpus& c = corpus();
  const double n_req = static_cast<double>(c.request_lines.size());
  const double n_ans = static_cast<double>(c.answer_lines.size());
  // Seconds for one pass over a whole set, not for one line: 4,000 lines in 0.008 s are printed
  // below as 500000 /s.
  const double read_req = seconds_per_pass(read_requests);
  const double write_req = seconds_per_pass(write_requests);
  const double read_ans = seconds_per_pass(read_answers);
  const double write_ans = seconds_per_pass(write_answers);
  const double parse = seconds_per_pass(dom_parse);
  const double dump = seconds_per_pass(dom_dump);
  std::printf("%zu request lines and %zu answer lines, %.1f MB\n", c.request_lines.size(),
              c.answer_lines.size(), static_cast<double>(c.bytes) / 1e6);
  std::printf("request lines read:    %9.0f /s\n", n_req / read_req);
  std::printf("request lines written: %9.0f /s\n", n_req / write_req);
  std::printf("answer lines read:     %9.0f /s\n", n_ans / read_ans);
  std::printf("answer lines written:  %9.0f /s\n", n_ans / write_ans);
  std::printf("DOM parse, same lines: %9.0f /s\n", (n_req + n_ans) / parse);
  std::printf("DOM dump, same lines:  %9.0f /s\n", (n_req + n_ans) / dump);
  // The DOM's time is divided by the protocol's, so above 1 means the protocol code is faster.
  // With a parse of 0.020 s and reads of 0.006 s and 0.004 s it prints 2.00x. The two protocol
  // times are added because one DOM pass covers requests and answers.
  std::printf("reading is %.2fx the speed of the DOM parse; writing %.2fx the DOM dump\n",
              parse / (read_req + read_ans), dump / (write_req + write_ans));
  return 0;
}
