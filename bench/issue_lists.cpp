// bench-deps: nolm_issues nolm_dispatch GTest::gtest
// Issue lists: list_issues of 250 GitHub issues through the dispatcher with
// Debian's gh against the fake GitHub host (the first call, which learns
// the fields this gh refuses and asks for the linked pull requests, then
// later calls) beside `gh issue list` alone with the same fields; and the
// Linear reader on 250 issue nodes beside a plain DOM parse of the answer.

#include <benchmark/benchmark.h>

#include "timing.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "dispatch/command_bodies.h"
#include "dispatch/dispatch.h"
#include "events/event_sink.h"
#include "harness/binpath.h"
#include "issues/github_issues.h"
#include "issues/linear.h"
#include "json/codec.h"
#include "runtime/child_process.h"
#include "runtime/runtime.h"
#include "store/data_dir.h"
#include "support/fake_github.h"
#include "support/temp_dir.h"

namespace bench {

using namespace nolm;
using Json = nlohmann::json;

// Builds one issue node as Linear's GraphQL answer would nest it. Only the id, identifier, title,
// links and priority vary with n; the rest is the same in each node.
Json linear_node(int n) {
  // Adding n to a twelve-digit base keeps the last group of the id at twelve digits: 7 gives
  // 100000000007.
  return {
      {"id", "9b2f0c1e-1a2b-4c3d-8e9f-" + std::to_string(100000000000 + n)},
      {"identifier", "NOL-" + std::to_string(n)},
      {"title", "Make the upload retry back off for slow servers (" + std::to_string(n) + ")"},
      {"url", "https://linear.app/nolm/issue/NOL-" + std::to_string(n)},
      {"priority", n % 5},
      {"createdAt", "2026-12-19T06:30:12.000Z"},
      {"updatedAt", "2026-12-20T06:30:12.000Z"},
      {"state", {{"id", "s1"}, {"name", "In Progress"}, {"type", "started"}, {"color", "#f2c94c"}}},
      {"assignee", {{"name", "Ann"}, {"avatarUrl", "https://avatars.example/ann.png"}}},
      {"creator", {{"name", "Bob"}, {"avatarUrl", nullptr}}},
      {"labels",
       {{"nodes",
         {{{"name", "bug"}, {"color", "#eb5757"}}, {{"name", "ui"}, {"color", "#5e6ad2"}}}}}},
      {"attachments",
       {{"nodes", {{{"url", "https://github.com/acme/tools/pull/" + std::to_string(n)}}}}}},
      {"team", {{"key", "NOL"}}},
      {"project", {{"name", "Uploads"}}}};
}

// The text is built on the first call and kept for the life of the process, so later passes of the
// reader and of the DOM baseline parse the same bytes without paying for their making.
const std::string& linear_answer() {
  static const std::string text = [] {
    Json nodes = Json::array();
    for (int n = 1; n <= 250; ++n) nodes.push_back(linear_node(n));
    return Json{{"data", {{"issues", {{"nodes", nodes}}}}}}.dump();
  }();
  return text;
}

// Does the reader's whole job: parse the text, pick out the nodes, turn each into an Issue and
// write the list as JSON. A node that parse_linear_issue gives nothing for is left out of the
// list.
void read_linear() {
  Json answer = Json::parse(linear_answer());
  std::vector<issues::Issue> out;
  for (const Json& node : issues::graphql_nodes(answer["data"], "issues"))
    if (auto issue = issues::parse_linear_issue(node)) out.push_back(std::move(*issue));
  benchmark::DoNotOptimize(json::to_string(out));
}
// The baseline for read_linear: the same text parsed and written back, with no Issue built in
// between. Handing the result to DoNotOptimize keeps the compiler from dropping the work.
void dom() { benchmark::DoNotOptimize(Json::parse(linear_answer()).dump()); }

// Runs the same function that main times for its ratio, here under Google Benchmark's own flags
// and report.
void BM_ReadLinearIssues(benchmark::State& state) {
  for (auto _ : state) read_linear();
}
BENCHMARK(BM_ReadLinearIssues)->Unit(benchmark::kMillisecond);
void BM_DomParseDump(benchmark::State& state) {
  for (auto _ : state) dom();
}
BENCHMARK(BM_DomParseDump)->Unit(benchmark::kMillisecond);

// The set-up for the GitHub half. Members are built in the order written and destroyed in reverse,
// so root exists before the host, gh and environment members that use its path, and goes after
// them. Keep it first.
struct Served {
  nolm::testing::TempDir root;
  nolm::testing::FakeGithub host{root.path() / "host"};
  nolm::testing::GhAtFakeHost gh{host, root.path()};
  // Debian's gh itself, without the tests' logging shim in front of it.
  nolm::testing::ScopedEnv path{"PATH", "/usr/bin:/bin"};
  // Puts the data directory under root, so the run works on a fresh one and not on the user's.
  nolm::testing::ScopedEnv home{"NOLM_HOME", (root.path() / "home").c_str()};
  nolm::testing::ScopedEnv tmp{"TMPDIR", root.path().c_str()};
  Served() {
    Json list = Json::array();
    // Issue n is closed by number n + 1000, so the closing numbers 1001 to 1250 never clash with
    // the issue numbers 1 to 250.
    for (int n = 1; n <= 250; ++n) {
      list.push_back({{"number", n},
                      {"title", "Crash when the upload is retried (" + std::to_string(n) + ")"},
                      {"body", "Steps to reproduce"},
                      {"state", "OPEN"},
                      {"createdAt", "2026-12-19T06:30:12Z"},
                      {"updatedAt", "2026-12-20T06:30:12Z"},
                      {"author", "ann"},
                      {"assignees", {"ann"}},
                      {"labels", {"bug"}},
                      {"closedBy", {n + 1000}}});
    }
    // Reads the host's state, changes it and sets it back, so the entries not named here stay as
    // they were.
    Json state = host.state();
    state["viewer"] = "ann";
    state["repos"]["acme/tools"] = {{"labels", {{"bug", "d73a4a"}}}, {"issues", list}};
    host.set_state(state);
    dispatch::bind_command_bodies();
    // The constructor body runs after all members are built, so PATH and NOLM_HOME already have
    // their new values when the remembered data directory and gh are forgotten.
    store::forget_data_dir_for_tests();
    harness::forget_gh();
  }
};

// One list_issues call, from JSON arguments to finished answer. A refused call aborts the program,
// since a quick error would otherwise pass for a fast time.
void through_dispatcher(events::EventSink& sink) {
  // Parsed anew on each call because the dispatcher is given the value by move.
  auto args = json::from_str<json::Value>(
      R"({"query":{"tracker":"github","teamId":"acme/tools","scope":"all"},"limit":250})");
  auto got = runtime::block_on(dispatch::dispatch_command("list_issues", std::move(*args), sink));
  if (!got.ok) {
    std::fprintf(stderr, "list_issues: %s\n", got.text.c_str());
    std::abort();
  }
}

// The baseline: one gh process with the limit of 250 that the dispatcher is asked for, its output
// captured but not parsed. It takes the current environment, so a Served must be alive for it to
// reach the fake host.
void gh_alone() {
  auto out = runtime::run_capture(
      {"/usr/bin/gh", "issue", "list", "-R", "acme/tools", "--limit", "250", "--state", "open",
       "--search", "sort:created-desc", "--json",
       "number,title,url,state,assignees,author,labels,createdAt,updatedAt,id"},
      runtime::Environment::current(), "/");
  if (!out || !out->status.success()) std::abort();
}

}  // namespace bench

int main(int argc, char** argv) {
  using namespace bench;
  // Takes Google Benchmark's own flags out of argv before the registered benchmarks run.
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  const double read = seconds_per_pass(read_linear), baseline = seconds_per_pass(dom);
  std::printf("Linear answer, 250 issue nodes, %.0f KB\n",
              static_cast<double>(linear_answer().size()) / 1e3);
  std::printf("  DOM parse and dump of the same text:    %8.3f ms\n", baseline * 1e3);
  std::printf("  the reader and the issues' JSON:        %8.3f ms  %.2fx the DOM\n", read * 1e3,
              read / baseline);

  // Created only after the Linear figures are taken, and kept to the end of main, because each gh
  // run below depends on the environment it sets.
  Served served;
  events::EventSink sink;
  // Timed by hand as a single call: what the first call learns is kept for the later ones, so
  // repeating it would average the learning away.
  const auto started = std::chrono::steady_clock::now();
  through_dispatcher(sink);  // learns the refused fields, then the linked pull requests
  const double first =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const auto stretch = std::chrono::milliseconds(3000);
  const double alone = seconds_per_pass(gh_alone, stretch);
  // Has to come after the first call, so that these passes measure only the settled state. Both
  // sides get the same stretch, and the ratio printed below is this time over gh's alone.
  const double later = seconds_per_pass([&] { through_dispatcher(sink); }, stretch);
  std::printf("list_issues of 250 GitHub issues through the dispatcher and the real gh\n");
  std::printf("  gh issue list alone, the same fields:   %8.1f ms\n", alone * 1e3);
  std::printf("  the first call (three gh runs):         %8.1f ms\n", first * 1e3);
  std::printf("  later calls (two gh runs):              %8.1f ms  %.2fx gh alone\n", later * 1e3,
              later / alone);
  return 0;
}
