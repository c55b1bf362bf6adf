// bench-deps: nolm_orchestration nolm_github_client nolm_dispatch GTest::gtest
// The marks of a repository's pull requests: read_pr_marks_answer and the
// marks' JSON on an answer of 500 pull requests (400 open with listings and
// rollups, 100 merged) beside a plain DOM parse and dump of the same text;
// then pr_marks end to end through the dispatcher with Debian's gh against
// the fake GitHub host, beside `gh api graphql` alone on the same answer.

#include <benchmark/benchmark.h>

#include "timing.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "dispatch/dispatch.h"
#include "events/event_sink.h"
#include "github/client/answer_readers.h"
#include "github/client/pulls.h"
#include "harness/binpath.h"
#include "json/codec.h"
#include "orchestration/card_commands.h"
#include "runtime/child_process.h"
#include "runtime/runtime.h"
#include "support/fake_github.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace bench {

using namespace nolm;
using Json = nlohmann::json;

// One made-up GraphQL answer feeds two comparisons: reading it and writing the marks' JSON in
// memory, and a whole pr_marks command against a bare gh process. The in-memory passes and the
// fake host take the text from answer(), so the figures compared rest on the same bytes. main
// times the in-memory passes first and only then builds Served, which changes this process's PATH
// and sets up the repository that through_dispatcher and gh_alone both run in.
Json open_node(int n) {
  // Remainders of n vary the fields: 1001 is a draft (7 x 143), CLEAN with SUCCESS (remainder 2 by
  // 3), APPROVED (odd) and has no review request (remainder 1 by 4). BEHIND and PENDING go
  // together, as both hang on n % 3. The single commit needs Json::array, since a bare braced list
  // of string-keyed pairs becomes an object.
  return {{"number", n},
          {"url", "https://ghe.test/acme/tools/pull/" + std::to_string(n)},
          {"headRefName", "feature/branch-" + std::to_string(n)},
          {"headRefOid", "4f1c0e2b9a7d6c5b4a3f2e1d0c9b8a7f6e5d4c3b"},
          {"isDraft", n % 7 == 0},
          {"mergeable", "MERGEABLE"},
          {"mergeStateStatus", n % 3 ? "CLEAN" : "BEHIND"},
          {"reviewDecision", n % 2 ? "APPROVED" : "REVIEW_REQUIRED"},
          {"title", "Make the upload retry back off for slow servers (" + std::to_string(n) + ")"},
          {"updatedAt", "2026-12-19T06:30:12Z"},
          {"additions", 120 + n},
          {"deletions", 30},
          {"isCrossRepository", false},
          {"viewerDidAuthor", n % 5 == 0},
          {"viewerLatestReviewRequest", n % 4 ? Json(nullptr) : Json{{"id", "RR_1"}}},
          {"author", {{"login", "ann"}, {"avatarUrl", "https://avatars.ghe.test/u/1?v=4"}}},
          {"comments", {{"totalCount", 3}}},
          {"reviewThreads", {{"totalCount", 2}}},
          {"commits",
           {{"nodes", Json::array({{{"commit",
                                     {{"statusCheckRollup",
                                       {{"state", n % 3 ? "SUCCESS" : "PENDING"},
                                        {"contexts", {{"totalCount", 12}}}}}}}}})}}}};
}

std::string make_answer() {
  Json open = Json::array(), merged = Json::array();
  // Open pull requests are numbered 1001 to 1400 and merged ones 1 to 100, so no number occurs
  // twice in the answer.
  for (int n = 1; n <= 400; ++n) open.push_back(open_node(1000 + n));
  for (int n = 1; n <= 100; ++n) {
    merged.push_back({{"number", n},
                      {"url", "https://ghe.test/acme/tools/pull/" + std::to_string(n)},
                      {"headRefName", "feature/old-" + std::to_string(n)},
                      {"isDraft", false}});
  }
  return Json{
      {"data", {{"repository", {{"open", {{"nodes", open}}}, {"merged", {{"nodes", merged}}}}}}}}
      .dump();
}

// Built on the first call and kept until exit; later calls only hand out the reference.
const std::string& answer() {
  static const std::string text = make_answer();
  return text;
}

// A failed read ends the program, so it can't be timed as a quick pass.
void ours() {
  auto marks = github::read_pr_marks_answer(answer());
  if (!marks) std::abort();
  benchmark::DoNotOptimize(json::to_string(*marks));
}
// Needs no check of its own: parse throws on malformed text.
void dom() { benchmark::DoNotOptimize(Json::parse(answer()).dump()); }

void BM_ReadMarks(benchmark::State& state) {
  for (auto _ : state) ours();
  // Counts the bytes read, not the JSON written. BM_DomParseDump counts the same, which makes the
  // two byte rates comparable.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * answer().size()));
}
BENCHMARK(BM_ReadMarks)->Unit(benchmark::kMillisecond);

void BM_DomParseDump(benchmark::State& state) {
  for (auto _ : state) dom();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * answer().size()));
}
BENCHMARK(BM_DomParseDump)->Unit(benchmark::kMillisecond);

// The fake host answering the marks query with the answer above, and this
// process's gh pointed at it.
struct Served {
  // Members are built in this order and destroyed in reverse: host lives in a folder below root,
  // and gh needs both. path comes after gh, so its PATH value is the one in force once the members
  // are built.
  nolm::testing::TempDir root;
  nolm::testing::FakeGithub host{root.path() / "host"};
  nolm::testing::GhAtFakeHost gh{host, root.path()};
  // Debian's gh itself, without the tests' logging shim in front of it.
  nolm::testing::ScopedEnv path{"PATH", "/usr/bin:/bin"};
  std::string folder = (root.path() / "acme" / "tools").string();
  Served() {
    nolm::testing::init_repo(folder);
    // The origin names acme/tools, the same key the repository gets in the host's state below.
    nolm::testing::git_in(folder, {"remote", "add", "origin", "https://ghe.test/acme/tools.git"});
    // A local value is edited; the host gets the changes only through set_state.
    Json state = host.state();
    state["repos"]["acme/tools"] = {{"prs", Json::array()}};
    state["answers"] = {{"marks", answer()}};
    host.set_state(state);
    orchestration::bind_stall_and_card_commands();
    harness::forget_gh();
  }
};

void through_dispatcher(Served& s, events::EventSink& sink) {
  auto args = json::from_str<json::Value>(Json{{"cwd", s.folder}, {"listing", true}}.dump());
  auto got = runtime::block_on(dispatch::dispatch_command("pr_marks", std::move(*args), sink));
  // The command's own text is printed before the abort, as it is the only hint at why a pass
  // failed.
  if (!got.ok) {
    std::fprintf(stderr, "pr_marks: %s\n", got.text.c_str());
    std::abort();
  }
}

// Asks with the listing fields, to match the "listing": true that through_dispatcher sends;
// without them the two would not ask for the same thing.
void gh_alone(Served& s) {
  std::string query = "query=" + github::with_listing(github::kMarksQuery, github::kListingFields);
  auto out = runtime::run_capture(
      {"/usr/bin/gh", "api", "graphql", "-f", "owner=acme", "-f", "repo=tools", "-f", query},
      runtime::Environment::current(), s.folder);
  // Covers both a run that gave no result and a gh that exited with a failure.
  if (!out || !out->status.success()) std::abort();
}

}  // namespace bench

int main(int argc, char** argv) {
  using namespace bench;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  const double read = seconds_per_pass(ours), baseline = seconds_per_pass(dom);
  std::printf("marks answer, 500 pull requests, %.0f KB\n",
              static_cast<double>(answer().size()) / 1e3);
  std::printf("  DOM parse and dump of the same text:     %8.3f ms\n", baseline * 1e3);
  // Time over time, so below 1 means faster than the DOM: 2 ms against 4 ms prints 0.50x.
  std::printf("  read_pr_marks_answer and the marks' JSON: %8.3f ms  %.2fx the DOM\n", read * 1e3,
              read / baseline);

  Served served;
  events::EventSink sink;
  through_dispatcher(served, sink);  // the folder's name, asked once
  // Passes that start a process are slower and less even than the in-memory ones, so both get the
  // same stretch of 3 seconds.
  const auto stretch = std::chrono::milliseconds(3000);
  const double alone = seconds_per_pass([&] { gh_alone(served); }, stretch);
  const double whole = seconds_per_pass([&] { through_dispatcher(served, sink); }, stretch);
  std::printf("pr_marks through the dispatcher and the real gh\n");
  std::printf("  gh api graphql alone on the same answer: %8.1f ms\n", alone * 1e3);
  // The signed difference is what the program adds to gh: 46 ms against 40 ms prints +6.0 ms.
  std::printf("  pr_marks end to end:                     %8.1f ms  %+.1f ms over gh\n",
              whole * 1e3, (whole - alone) * 1e3);
  return 0;
}
