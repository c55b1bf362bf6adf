// `session ls --json` printed straight from the answer's text must be, byte
// for byte, what reading the answer into records and writing them prints;
// any line outside the app's own form is left to that full reading.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cli/listed_json.h"
#include "cli/wire.h"
#include "json/codec.h"
#include "protocol/response.h"

namespace nolm::cli {
namespace {

using protocol::SessionSummary;
using protocol::response::Listed;

SessionSummary a_session(std::string id) {
  SessionSummary s;
  s.session_id = std::move(id);
  s.title = "Fix the upload test";
  s.cwd = "/home/u/app/.claude/worktrees/amber";
  s.project_path = "/home/u/app";
  s.branch = "nolm/amber";
  s.worktree_name = "amber";
  s.status = "idle";
  s.modified = "2026-12-19T07:30:12.345Z";
  return s;
}

// What the full reading prints: the listing's records as one pretty array.
struct Printed {
  std::string sessions;
  std::vector<std::string> unanswered;
  bool operator==(const Printed&) const = default;
};

std::optional<Printed> read_in_full(std::string_view line) {
  auto answer = parse_answer(line);
  if (!answer || !std::holds_alternative<Listed>(*answer)) return std::nullopt;
  const auto& listed = std::get<Listed>(*answer);
  return Printed{json::to_pretty_string(listed.sessions) + "\n", listed.unanswered};
}

// A line that does not print straight is left as it was, for the full reading.
std::optional<Printed> read_straight(std::string_view line) {
  std::string room(line);
  auto straight = listed_json(room);
  if (!straight) {
    EXPECT_EQ(room, line) << "the line is not put back as it was";
    return std::nullopt;
  }
  return Printed{straight->text, straight->unanswered};
}

TEST(ListedJson, TheAppsAnswersPrintAsTheirRecordsWould) {
  std::vector<SessionSummary> sessions;
  for (int i = 0; i < 6; ++i) sessions.push_back(a_session("s" + std::to_string(i)));
  sessions[1].branch.reset();
  sessions[1].worktree_name.reset();
  sessions[2].parent_session_id = "s0";
  sessions[2].hidden = true;
  sessions[3].machine = "box";
  sessions[3].held = true;
  sessions[4].machine = "box";  // on a machine, not held
  sessions[5].held = true;      // held without a machine
  sessions[5].title = "Caf\u00e9 \u2014 \U0001F600 ~ del\x7f / 'q'";
  // Printed through a buffer many times over.
  std::vector<SessionSummary> many;
  for (int i = 0; i < 1500; ++i) many.push_back(sessions[i % sessions.size()]);
  const std::vector<Listed> answers = {
      {{}, {}},
      {sessions, {}},
      {{sessions[0]}, {}},
      {sessions, {"box: did not answer", "other"}},
      {{}, {"box: did not answer"}},
      {many, {"other"}},
  };
  for (const Listed& listed : answers) {
    const std::string line = protocol::write_response(listed);  // with its "\n"
    auto full = read_in_full(line);
    ASSERT_TRUE(full) << line;
    auto straight = read_straight(line);
    ASSERT_TRUE(straight) << "the app's own form must print without the full reading: " << line;
    EXPECT_EQ(*straight, *full) << line;
    // The line without its "\n" (the app closed the stream) reads the same.
    EXPECT_EQ(read_straight(line.substr(0, line.size() - 1)), full);
  }
  EXPECT_EQ(read_straight(protocol::write_response(Listed{{}, {}}))->sessions, "[]\n");
}

TEST(ListedJson, StringsThatTheWriterWouldChangeTakeTheFullReading) {
  // Escapes the writer spells another way or keeps: each is read in full.
  for (const std::string title :
       {"say \"hi\"", "back\\slash", "tab\there", "line\nbreak", "bell\x01", "\x1f"}) {
    SessionSummary s = a_session("s1");
    s.title = title;
    const std::string line = protocol::write_response(Listed{{s}, {}});
    EXPECT_FALSE(read_straight(line)) << line;
    ASSERT_TRUE(read_in_full(line)) << line;
  }
  Listed with_machine{{a_session("s1")}, {"a \"quoted\" name"}};
  EXPECT_FALSE(read_straight(protocol::write_response(with_machine)));
  // Found after hundreds of sessions already printed, or in the last one: the
  // line is put back from what was printed of it.
  std::vector<SessionSummary> many(700, a_session("s"));
  for (size_t at : {size_t{350}, many.size() - 1}) {
    std::vector<SessionSummary> sessions = many;
    sessions[at].title = "say \"hi\"";
    for (const Listed& listed : {Listed{sessions, {}}, Listed{many, {"box", "a \\ b"}}}) {
      const std::string line = protocol::write_response(listed);
      EXPECT_FALSE(read_straight(line));
      EXPECT_FALSE(read_straight(line.substr(0, line.size() - 1)));
    }
  }
}

TEST(ListedJson, LinesOutsideTheAppsFormAreLeftToTheFullReading) {
  const std::string session =
      R"({"sessionId":"s1","title":"t","cwd":"/c","projectPath":"/p","branch":null,)"
      R"("worktreeName":null,"status":"idle","modified":"m","parentSessionId":null,)"
      R"("hidden":false})";
  auto listed = [](const std::string& sessions, const std::string& more = "") {
    return R"({"status":"listed","sessions":[)" + sessions + "]" + more + "}\n";
  };
  ASSERT_TRUE(read_straight(listed(session)));
  ASSERT_TRUE(read_straight(listed(session + "," + session)));
  auto replace = [&](std::string from, std::string to) {
    std::string s = session;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  const std::vector<std::string> lines = {
      listed(session, R"(,"extra":1)"),  // a key the app does not write
      listed(replace(R"("hidden":false)", R"("hidden":false,"extra":1)")),
      listed(replace(R"("title":"t",)", "")),                                     // a field missing
      listed(replace(R"("title":"t","cwd":"/c")", R"("cwd":"/c","title":"t")")),  // order
      listed(replace(R"("hidden":false)", R"("hidden":false,"held":false)")),
      listed(replace(R"("hidden":false)", R"("hidden":false,"machine":null)")),
      listed(replace(R"("hidden":false)", R"("hidden":0)")),
      listed(replace(R"("branch":null)", R"("branch":3)")),
      listed(replace(R"("title":"t")", R"("title":"\u0074")")),         // an escape
      listed(replace(R"("sessionId":"s1")", R"("sessionId" : "s1")")),  // white space
      listed(session + ","),                                            // a trailing comma
      listed(session + "," + session.substr(0, 20)),
      listed(session, R"(,"unanswered":["a",])"),
      listed(session, R"(,"unanswered":[1])"),
      R"({"sessions":[],"status":"listed"})"
      "\n",  // the status elsewhere: a valid answer, read in full
      R"(["listed",[]])"
      "\n",
      listed(session) + "x",
      listed(session) + "\n",
      R"({"status":"created","sessions":[]})"
      "\n",
  };
  for (const std::string& line : lines) EXPECT_FALSE(read_straight(line)) << line;
  // What the full reading makes of the ones that are valid answers still prints.
  EXPECT_TRUE(read_in_full(lines[0]));
  EXPECT_TRUE(read_in_full(lines[4]));
  EXPECT_TRUE(read_in_full(lines[14]));
}

}  // namespace
}  // namespace nolm::cli
