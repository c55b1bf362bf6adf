// Subagent runs listed from session logs, newest first, page by page.

#include "store/subagent_runs.h"

#include <gtest/gtest.h>

#include <chrono>

#include "store/log_support.h"

namespace nolm::store {
namespace {

using testing::assistant_text;
using testing::Line;
using testing::log_of_lines;
using testing::LogTest;

// The label is raw JSON, so "null" means no label and a name has to bring its own quotes, as
// R"("worker")" does.
struct Sub {
  std::string id;
  std::string harness = "claude_code";
  std::string label_json = "null";
};

// The start and the end of a run are joined by the subagent's id, not by the agent id, which is
// "task" for both runs of a test unless given. Times are short texts like "1", enough to tell the
// events apart.
std::string start(const Sub& s, std::string ts, std::string label = "Explore",
                  std::string agent = "task") {
  Line l{"st-" + s.id, 0,
         R"({"type":"subagent_started","agentId":")" + agent + R"(","label":")" + label +
             R"(","description":"look around","prompt":null})"};
  l.subagent = R"({"id":")" + s.id + R"(","label":)" + s.label_json + "}";
  l.harness = s.harness;
  l.ts = std::move(ts);
  return l.text();
}

// An empty agent id can be passed to get a completion without a task id.
std::string end(const Sub& s, std::string ts, std::string agent = "task") {
  Line l{"en-" + s.id, 0,
         R"({"type":"subagent_completed","agentId":")" + agent +
             R"(","status":"completed","summary":null,"usage":null})"};
  l.subagent = R"({"id":")" + s.id + R"(","label":)" + s.label_json + "}";
  l.harness = s.harness;
  l.ts = std::move(ts);
  return l.text();
}

// "id:started-ended" per run, "-" for a run still going.
std::vector<std::string> brief(const SubagentRunPage& page) {
  std::vector<std::string> out;
  for (const auto& r : page.runs) {
    // A finished run reads "s1/A:1-3". A running one reads "s1/B:2--", where the first dash is the
    // separator and the second stands for the missing end.
    out.push_back(r.session_id + "/" + r.id + ":" + r.started_at + "-" + r.ended_at.value_or("-"));
  }
  return out;
}

using Briefs = std::vector<std::string>;

class SubagentRuns : public LogTest {
 protected:
  // Session 0 of a cursor is s1, and the further ones follow in the order given. An error fails
  // the test and then reads as an empty page.
  SubagentRunPage list(std::optional<SubagentCursor> cursor, uint32_t limit,
                       std::optional<std::vector<std::string>> live = std::nullopt,
                       std::vector<std::string> also = {}) {
    auto page =
        run(list_subagent_runs("s1", std::move(also), std::move(cursor), limit, std::move(live)));
    EXPECT_TRUE(page) << page.error();
    return page.value_or(SubagentRunPage{});
  }
};

TEST_F(SubagentRuns, EndsWaitForTheirStartsAcrossPages) {
  Sub a{"A"}, b{"B"};
  std::vector<std::string> lines = {start(a, "1"), start(b, "2"), end(a, "3")};
  std::string log = log_of_lines(lines);
  write_log("s1", log);
  auto first = list(std::nullopt, 1);
  // The log is read from its end. B has no end and doesn't fill the limit of 1, so reading goes on
  // to the start of A, which does.
  EXPECT_EQ(brief(first), (Briefs{"s1/B:2--", "s1/A:1-3"}));
  ASSERT_TRUE(first.next);
  // The limit was reached at the very first line, so a cursor is given although nothing is left:
  // the page read from it is empty.
  EXPECT_EQ(*first.next, (SubagentCursor{0, 0, {}}));
  EXPECT_EQ(list(first.next, 1), SubagentRunPage{});
  EXPECT_EQ(list(std::nullopt, 0), first);  // 0 reads as 1

  // The end of C is met on the first page, its start on the next.
  Sub c{"C"}, d{"D"};
  std::vector<std::string> more = {start(c, "1"), start(d, "2"), end(d, "3"), end(c, "4")};
  std::string log2 = log_of_lines(more);
  write_log("s1", log2);
  auto p1 = list(std::nullopt, 1);
  EXPECT_EQ(brief(p1), (Briefs{"s1/D:2-3"}));
  ASSERT_TRUE(p1.next);
  // The page stopped at the start of D, having already passed the end of C. The cursor carries
  // that end along, because the next page reads only what lies before the position and would
  // otherwise show C as still running.
  EXPECT_EQ(*p1.next, (SubagentCursor{0, log2.find(more[1]), {{"C", "4"}}}));
  EXPECT_EQ(
      json::to_string(*p1.next),
      R"({"session":0,"before":)" + std::to_string(log2.find(more[1])) + R"(,"ends":[["C","4"]]})");
  auto p2 = list(p1.next, 1);
  EXPECT_EQ(brief(p2), (Briefs{"s1/C:1-4"}));
}

TEST_F(SubagentRuns, LiveSubagentsReadOnUntilTheirStartsAddingOnlyRunningRuns) {
  Sub old{"OLD"}, x{"X"}, y{"Y"}, z{"Z"};
  std::vector<std::string> lines = {start(old, "1"), start(x, "2"), end(x, "3"),
                                    start(y, "4"),   start(z, "5"), end(z, "6")};
  std::string log = log_of_lines(lines);
  write_log("s1", log);
  // Z fills the limit, but reading goes on because the start of OLD hasn't been met. On the way
  // the running Y is added, while the finished X is left out.
  auto page = list(std::nullopt, 1, std::vector<std::string>{"OLD"});
  EXPECT_EQ(brief(page), (Briefs{"s1/Z:5-6", "s1/Y:4--", "s1/OLD:1--"}));
  ASSERT_TRUE(page.next);
  // The position stays at the start of Z and not where reading stopped, so X, which was passed
  // over, is still found by the next page.
  EXPECT_EQ(page.next->before, log.find(lines[4]));  // where the limit was reached
}

TEST_F(SubagentRuns, BashRunsAreNeverListedAndCodexCompletionsStandAlone) {
  // The codex run has an end but no start in the log. It is listed all the same, with the time of
  // its end, "5", used for both.
  Sub shell{"SH"}, codex{"CX", "codex", R"("worker")"};
  write_log("s1", log_of_lines({start(shell, "1", "bash"), start(Sub{"LB"}, "2", "local_bash"),
                                end(codex, "5", ""), assistant_text("noise")}));
  auto page = list(std::nullopt, 10);
  ASSERT_EQ(page.runs.size(), 1u);
  const SubagentRun& run = page.runs[0];
  EXPECT_EQ(run.id, "CX");
  EXPECT_EQ(run.started_at, "5");
  EXPECT_EQ(run.ended_at, "5");
  EXPECT_EQ(run.task_id, std::nullopt);  // an empty agent id
  EXPECT_EQ(run.label, "worker");
  EXPECT_EQ(page.next, std::nullopt);
  EXPECT_EQ(
      json::to_string(run),
      R"({"id":"CX","sessionId":"s1","taskId":null,"label":"worker","description":null,"startedAt":"5","endedAt":"5"})");
}

TEST_F(SubagentRuns, FurtherSessionsFollowAndMissingLogsArePassedOver) {
  write_log("s1", log_of_lines({start(Sub{"A"}, "1")}));
  write_log("s3", log_of_lines({start(Sub{"B"}, "2"), start(Sub{"C"}, "3")}));
  auto page = list(std::nullopt, 10, std::nullopt, {"s2", "s3"});
  // Newest first holds within a session. Between sessions the given order counts, so A at "1"
  // comes before C at "3"; s2 has no log and adds nothing.
  EXPECT_EQ(brief(page), (Briefs{"s1/A:1--", "s3/C:3--", "s3/B:2--"}));
  EXPECT_EQ(page.next, std::nullopt);
  // Only s1 is listed here, so session 7 lies past the last one and gives an empty page, not an
  // error.
  EXPECT_EQ(list(SubagentCursor{7, std::nullopt, {}}, 1), SubagentRunPage{});
  // A malformed id among the further sessions fails the whole call, while a missing log is just
  // skipped.
  EXPECT_FALSE(run(list_subagent_runs("s1", {"../x"}, std::nullopt, 10, std::nullopt)));
}

// Lines longer than the pieces the log is read in: each still reads whole,
// at its own position.
TEST_F(SubagentRuns, LinesSpanningManyPiecesReadWhole) {
  // Longer than three pieces and not a whole number of them, so the line's two ends can't both
  // fall on piece borders.
  const std::string long_text(3 * kSubagentPiece + 1234, 'd');
  Sub a{"A"}, b{"B"};
  std::string long_start = start(b, "2");
  // The 11 characters of "look around" in the description give way to the long text; the rest of
  // the line stays valid JSON.
  long_start.replace(long_start.find("look around"), 11, long_text);
  std::vector<std::string> lines = {start(a, "1"), long_start,
                                    Line{"m", 0, assistant_text(long_text)}.text(), end(a, "3")};
  std::string log = log_of_lines(lines);
  write_log("s1", log);
  auto page = list(std::nullopt, 1);
  EXPECT_EQ(brief(page), (Briefs{"s1/B:2--", "s1/A:1-3"}));
  ASSERT_EQ(page.runs.size(), 2u);
  EXPECT_EQ(page.runs[0].description, long_text);
  ASSERT_TRUE(page.next);
  EXPECT_EQ(page.next->before, 0u);
  // From just before the long start: only A is left.
  auto rest = list(SubagentCursor{0, log.find(lines[1]), {{"A", "3"}}}, 5);
  EXPECT_EQ(brief(rest), (Briefs{"s1/A:1-3"}));
}

// Each byte is read once: one line of 64 MiB costs about what as many bytes
// of short lines do, not a copy of the carried line per piece. Each figure
// is the best of three reads: a loaded machine only ever adds time.
TEST_F(SubagentRuns, OneLongLineCostsAboutWhatShortLinesDo) {
  constexpr size_t kSize = 64u << 20;
  // The log holds no runs, so the limit is never reached and each round has to read the log to its
  // beginning.
  auto seconds_to_list = [&](const std::string& log) {
    write_log("s1", log);
    double best = 1e9;
    for (int round = 0; round < 3; ++round) {
      auto begin = std::chrono::steady_clock::now();
      auto page = list(std::nullopt, 1);
      std::chrono::duration<double> spent = std::chrono::steady_clock::now() - begin;
      EXPECT_TRUE(page.runs.empty());
      best = std::min(best, spent.count());
    }
    return best;
  };
  std::string short_lines;
  const std::string one = Line{"m", 0, assistant_text(std::string(200, 'x'))}.text() + "\n";
  while (short_lines.size() < kSize) short_lines += one;
  double lines = seconds_to_list(short_lines);
  short_lines.clear();
  double long_line = seconds_to_list(Line{"m", 0, assistant_text(std::string(kSize, 'x'))}.text());
  // A short-line time of 0.1 s allows 0.65 s for the long line. The fixed quarter second keeps
  // small times from failing on noise, while copying the carried line again for each piece would
  // grow far beyond the factor of 4.
  EXPECT_LT(long_line, 4 * lines + 0.25) << "short lines: " << lines << " s";
}

}  // namespace
}  // namespace nolm::store
