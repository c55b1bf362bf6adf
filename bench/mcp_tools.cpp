// bench-deps: nolm_mcp_tools nolm_store nolm_records
// The MCP tools' reads in one run: read_session on a session whose log is
// 200 MB and whose last two turns are small, beside one plain read of the
// whole log; list_sessions over an index of 5,000 sessions, beside one plain
// read of "index.json". p50 and p99 of repeated calls; every answer checked.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "events/event_sink.h"
#include "json/codec.h"
#include "json/writer.h"
#include "mcp_server/tools/tools.h"
#include "plain_read.h"
#include "records/agent_event.h"
#include "runtime/runtime.h"
#include "store/data_dir.h"
#include "store/session_index.h"

namespace bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

// Builds a throwaway data directory, then times tool calls and compares their median with reading
// the whole file behind them. main depends on its order: point NOLM_HOME at the new folder, save
// the index, write the log of one indexed session, run the calls, then do the plain reads. Log
// lines pass through the record types on their way to disk, so the log holds what those types
// accept. The exit code is 2 when a log line or the index can't be made, and 1 when an answer is
// wrong.
constexpr int kSessions = 5000;
constexpr uint64_t kLogBytes = 200ull * 1024 * 1024;
constexpr int kCalls = 50;

// Index and log both name sessions through this, so the same number gives the same id: 1 ends in
// 100000000001.
std::string session_id(int i) {
  return "0193f1c2-7a10-7cc4-8a2b-" + std::to_string(100000000000 + i);
}

// Parses the JSON into an AgentEvent and writes that back out, so a payload the record type
// refuses ends the program here and not as a puzzling answer later. The newline makes it one log
// line.
std::string event_line(const std::string& session, uint64_t seq, Json payload) {
  Json line{{"id", "0193f1c2-7a10-7cc4-8a2b-000000000000"},
            {"sessionId", session},
            {"harness", "claude_code"},
            {"seq", seq},
            {"ts", "2026-12-19T06:30:12.345Z"},
            {"turnId", nullptr},
            {"subagent", nullptr},
            {"payload", std::move(payload)}};
  auto event = nolm::json::from_json<nolm::records::AgentEvent>(line);
  if (!event) std::exit(2);
  return nolm::json::to_string(*event) + "\n";
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct Figures {
  double p50, p99;
};
// Sorts a copy and needs at least one time. For the 50 calls made here p50 is index 25 and p99 is
// index 49, which is the slowest call.
Figures percentiles(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  return {times[times.size() / 2], times[std::min(times.size() - 1, times.size() * 99 / 100)]};
}

}  // namespace bench

int main() {
  using namespace bench;
  // mkdtemp overwrites the X's in place, so the pattern has to be a writable string.
  std::string pattern = (fs::temp_directory_path() / "nolm-bench-XXXXXX").string();
  const fs::path home = ::mkdtemp(pattern.data());
  ::setenv("NOLM_HOME", home.c_str(), 1);
  nolm::store::forget_data_dir_for_tests();

  nolm::store::SessionList list;
  for (int i = 0; i < kSessions; ++i) {
    nolm::records::SessionIndexItem e;
    e.session_id = session_id(i);
    // Spreads the sessions over 40 projects, 125 in each.
    e.project_path = "/home/user/code/project-" + std::to_string(i % 40);
    e.cwd = e.project_path + "/.claude/worktrees/amber-teal";
    e.title = "Fix the flaky upload test and tidy the retry logic " + std::to_string(i);
    e.model = "claude-opus-4";
    e.created = "2026-12-19T06:30:12.345Z";
    char stamp[40];
    // The session number becomes seconds after midnight, so each session has its own time and
    // later ones are newer: 4999 gives 01:23:19.
    std::snprintf(stamp, sizeof stamp, "2026-12-19T%02d:%02d:%02d.000Z", i / 3600 % 24, i / 60 % 60,
                  i % 60);
    e.modified = stamp;
    // Every fifth session is archived, 1,000 in all, which leaves 4,000 that are not. The session
    // with the big log, number 1, is among those.
    e.archived = i % 5 == 0;
    list.push_back(std::move(e));
  }
  if (!nolm::runtime::block_on(nolm::store::save_index(list))) return 2;
  const std::string big = session_id(1);

  // Old turns of 1 KB replies, then two small turns.
  {
    // An ofstream doesn't create folders, so "sessions" must exist by now; the index saved just
    // before lives there too. The enclosing block closes the log, so all of it is written out
    // before the first call.
    std::ofstream log(home / "sessions" / (big + ".jsonl"), std::ios::binary);
    const std::string words(1000, 'w');
    uint64_t seq = 0, written = 0;
    // Each pass adds one prompt and 20 replies, and the loop stops after the first pass to reach
    // 209,715,200 bytes, so the log ends up slightly over that.
    while (written < kLogBytes) {
      std::string lines = event_line(big, ++seq, {{"type", "user_message"}, {"text", "go on"}});
      for (int k = 0; k < 20; ++k)
        lines += event_line(big, ++seq,
                            {{"type", "assistant_text"}, {"text", words}, {"block", nullptr}});
      written += lines.size();
      log << lines;
    }
    // Both turns get the same reply, so it is the prompt that shows whether read_session found the
    // final turn.
    for (const char* prompt : {"second to last", "last"}) {
      log << event_line(big, ++seq, {{"type", "user_message"}, {"text", prompt}});
      log << event_line(big, ++seq,
                        {{"type", "assistant_text"}, {"text", "small"}, {"block", nullptr}});
    }
  }

  nolm::events::EventSink sink;
  auto call = [&](const char* tool, Json args) {
    return nolm::runtime::block_on(nolm::mcp::tools::call_tool(tool, std::move(args), sink));
  };
  std::vector<double> report_times, list_times;
  for (int i = 0; i < kCalls; ++i) {
    auto start = Clock::now();
    auto report = call("read_session", {{"session_id", big}});
    report_times.push_back(seconds(Clock::now() - start));
    // The time is stored before this check. The result is tested first, because reading fields
    // from a failed one is not allowed.
    if (!report || (*report)["last_prompt"] != "last" || (*report)["reply"] != "small") {
      std::printf("wrong report: %s\n",
                  report ? report->dump().substr(0, 300).c_str() : report.error().c_str());
      return 1;
    }
    start = Clock::now();
    auto listed = call("list_sessions", {{"limit", 100}});
    list_times.push_back(seconds(Clock::now() - start));
    // Far more than 100 sessions exist, so a correct answer fills the limit exactly.
    if (!listed || (*listed)["sessions"].size() != 100) {
      std::printf("wrong list\n");
      return 1;
    }
  }
  auto start = Clock::now();
  // Read once, as the yardstick; the string's size also supplies the megabytes printed below.
  const std::string whole = read_whole(home / "sessions" / (big + ".jsonl"));
  const double log_read = seconds(Clock::now() - start);
  start = Clock::now();
  const std::string index = read_whole(home / "sessions" / "index.json");
  const double index_read = seconds(Clock::now() - start);

  Figures report = percentiles(report_times), listed = percentiles(list_times);
  // The ratio is the median call over the full read, so smaller is better: 0.5 ms beside 100 ms
  // prints 0.00500x.
  std::printf(
      "read_session, %.0f MB log, last two turns small: p50 %.3f ms, p99 %.3f ms; "
      "one plain read of the log %.1f ms (%.5fx)\n",
      whole.size() / 1048576.0, report.p50 * 1e3, report.p99 * 1e3, log_read * 1e3,
      report.p50 / log_read);
  std::printf(
      "list_sessions over %d sessions: p50 %.3f ms, p99 %.3f ms; one plain read of "
      "index.json (%.1f MB) %.3f ms (%.2fx)\n",
      kSessions, listed.p50 * 1e3, listed.p99 * 1e3, index.size() / 1048576.0, index_read * 1e3,
      listed.p50 / index_read);
  // With an error code remove_all reports failure without throwing, so a failed clean-up doesn't
  // change the exit code.
  std::error_code ec;
  fs::remove_all(home, ec);
  return 0;
}
