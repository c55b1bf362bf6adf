// The hand-over note of a task moved between agents, built from small logs:
// where the last switch stands, what the note quotes for an agent new to
// the task and for one that comes back, and the cuts of long transcripts.

#include "bots/task_note.h"

#include <gtest/gtest.h>

namespace nolm::bots {
namespace {

using records::AgentEvent;
using records::AgentSwitched;
using records::HarnessKind;
using Kind = HarnessKind::Kind;

// Builds short event logs by hand and checks the note that a task's next agent is given.
// last_switch tells whether a move still stands unanswered, and task_note_text quotes the log for
// the agent that takes over. tool_use_summary and fit_messages do smaller parts of such a
// transcript, one line for a tool call and the cut of a long text. The small builders below create
// the events, and the order of a log is the order of its vector.
const HarnessKind kClaude = Kind::ClaudeCode;
const HarnessKind kCodex = Kind::Codex;
const HarnessKind kPi = Kind::Pi;

AgentEvent event(HarnessKind harness, records::AgentEventPayload payload) {
  // The sequence number is 0 for each event, so these logs carry no order except their place in
  // the vector.
  return records::new_agent_event("t1", harness, 0, std::nullopt, std::nullopt, std::move(payload));
}
AgentEvent user(HarnessKind harness, std::string text) {
  return event(harness, records::UserMessage{.text = std::move(text)});
}
AgentEvent said(HarnessKind harness, std::string text) {
  return event(harness, records::AssistantText{.block = std::nullopt, .text = std::move(text)});
}
AgentEvent moved(HarnessKind from, HarnessKind to, bool resumed) {
  // Logged under the harness moved to, not the one left, so the switch belongs to the new agent's
  // events.
  return event(to, AgentSwitched{.from = from, .to = to, .resumed = resumed});
}
AgentEvent ran(HarnessKind harness, std::string command) {
  records::ToolCallStarted call;
  call.call_id = "c";
  call.name = "Bash";
  call.tool_type = records::ToolType::Shell;
  call.input = {{"command", std::move(command)}};
  return event(harness, std::move(call));
}

TEST(TaskNote, TheLastSwitchAsSeenByTheSessionsHarness) {
  struct Case {
    const char* what;
    std::vector<AgentEvent> log;
    bool switch_found;
    bool seen_after;
  };
  // The switch is reported until the new agent has replied: a user message, even with a completed
  // turn after it, leaves it standing, while a reply ends it. seen_after asks for less, namely an
  // event of the given harness since the switch. With no switch in the log there is none to
  // report, and the harness's own message counts as seen.
  const std::vector<Case> cases = {
      {"a switch and nothing since",
       {user(kClaude, "a"), moved(kClaude, kCodex, false)},
       true,
       false},
      {"a message of the new agent since",
       {moved(kClaude, kCodex, false), user(kCodex, "b"), event(kCodex, records::TurnCompleted{})},
       true,
       true},
      {"a reply of the new agent since",
       {moved(kClaude, kCodex, false), said(kCodex, "done")},
       false,
       true},
      {"another harness's events do not count",
       {moved(kClaude, kCodex, false), user(kClaude, "late")},
       true,
       false},
      {"no switch at all", {user(kCodex, "a")}, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto last = last_switch(kCodex, c.log);
    EXPECT_EQ(last.event.has_value(), c.switch_found);
    EXPECT_EQ(last.seen_after, c.seen_after);
  }
}

TEST(TaskNote, AnAgentNewToTheTaskHearsAllOfIt) {
  records::SessionIndexItem entry;
  entry.session_id = "t1";
  entry.harness = kCodex;
  entry.cwd = "/w";
  // Messages are trimmed, white space in a command shrinks to one blank, and the reply made of
  // blanks gets no entry. The closing switch is not quoted either. The two tool calls stand on
  // neighbouring lines, while messages are set apart by blank lines.
  std::vector<AgentEvent> log = {
      user(kClaude, "  fix the bug  "), ran(kClaude, "make   test"), ran(kClaude, "git diff"),
      said(kClaude, "Fixed it."),       said(kClaude, " \n "),       moved(kClaude, kCodex, false)};
  const auto note = task_note_text(entry, log, AgentSwitched{kClaude, kCodex, false}, "/log");
  EXPECT_EQ(note,
            "[Nolm: the user just moved this task to you, Codex, from another agent. You work in "
            "the same folder and branch, and the work so far is on disk. Below is the "
            "conversation so far, oldest first: the user's messages and the agent's replies in "
            "full, and each tool call as one line with no output, since the files show the "
            "result. The full log, one JSON event per line, is /log.\n\nCarry on as if you had "
            "been here all along, and don't mention this note.]\n\n<conversation>\n[on Claude "
            "Code]\n\nUser: fix the bug\n\n- ran make test\n- ran git diff\n\nAgent: Fixed "
            "it.\n</conversation>\n\nThe user's new message:\n\n");
}

TEST(TaskNote, AnAgentMovedBackHearsOnlyWhatHappenedAway) {
  records::SessionIndexItem entry;
  entry.session_id = "t1";
  entry.harness = kClaude;
  // Claude left at the third event and comes back at the last, so the quote starts after that
  // first switch: "one" and "first" are left out as already known. The move from Codex to pi in
  // between shows up as a new "[on pi]" heading.
  std::vector<AgentEvent> log = {
      user(kClaude, "one"), said(kClaude, "first"),   moved(kClaude, kCodex, false),
      user(kCodex, "two"),  said(kCodex, "second"),   moved(kCodex, kPi, false),
      user(kPi, "three"),   moved(kPi, kClaude, true)};
  const auto note = task_note_text(entry, log, AgentSwitched{kPi, kClaude, true}, "/log");
  EXPECT_TRUE(
      note.starts_with("[Nolm: the user moved this task to another agent for a while and "
                       "has now moved it back to you, Claude Code. Below is what happened "
                       "while you were away, oldest first"))
      << note;
  EXPECT_NE(note.find("<conversation>\n[on Codex]\n\nUser: two\n\nAgent: second\n\n[on pi]\n\n"
                      "User: three\n</conversation>"),
            std::string::npos)
      << note;
}

TEST(TaskNote, ToolLines) {
  struct Case {
    records::ToolType type;
    nlohmann::json input;
    std::optional<std::string> title;
    std::string line;
  };
  using records::ToolType;
  const std::string long_command(300, 'x');
  // A shell call takes its command from "command" or "cmd" and falls back on the title. A path
  // below the working directory "/w" loses that part, and another path stays whole. When neither
  // the input nor a title has something to show, the line names the tool.
  const std::vector<Case> cases = {
      {ToolType::Shell, {{"cmd", "ls\n -la"}}, std::nullopt, "- ran ls -la"},
      {ToolType::Shell, {{"command", "ls\n"}}, std::nullopt, "- ran ls"},
      {ToolType::Shell, {{"command", "\t ls \u00a0"}}, std::nullopt, "- ran ls"},
      {ToolType::Shell, nlohmann::json::object(), "Listing", "- ran Listing"},
      {ToolType::FileEdit, {{"file_path", "/w/src/a.cpp"}}, std::nullopt, "- edited src/a.cpp"},
      {ToolType::FileRead, {{"path", "/other/b"}}, std::nullopt, "- read /other/b"},
      {ToolType::Search, {{"query", "needle"}}, std::nullopt, "- searched for needle"},
      {ToolType::Web, {{"url", "https://x.test"}}, std::nullopt, "- looked up https://x.test"},
      {ToolType::SubagentSpawn,
       {{"description", "scan"}},
       std::nullopt,
       "- started a subagent: scan"},
      {ToolType::Mcp, {{"q", 1}}, "Ask docs", "- Tool: Ask docs"},
      {ToolType::FileEdit, nlohmann::json::object(), std::nullopt, "- called Tool"},
      {ToolType::Shell,
       {{"command", long_command}},
       std::nullopt,
       "- ran " + long_command.substr(0, 194) + "…"},
  };
  for (const auto& c : cases) {
    records::ToolCallStarted call;
    call.name = "Tool";
    call.tool_type = c.type;
    call.input = c.input;
    call.title = c.title;
    EXPECT_EQ(tool_use_summary(call, "/w"), c.line) << c.input.dump();
  }
  // Without a working directory nothing is taken off: "/" alone is no folder.
  records::ToolCallStarted read;
  read.name = "Tool";
  read.tool_type = ToolType::FileRead;
  read.input = {{"path", "/etc/hosts"}};
  EXPECT_EQ(tool_use_summary(read, ""), "- read /etc/hosts");
}

TEST(TaskNote, LongTranscriptsKeepTheirHeadAndTail) {
  // Four bytes fit the limit of 4, so both lines stay, although the head on its own may hold just
  // 1.
  EXPECT_EQ(fit_messages({"aa", "bb"}, 1, 4).lines, (std::vector<std::string>{"aa", "bb"}));
  // Ten bytes do not fit into 7. The head's 4 hold "aa" and "bb"; the 3 left over hold "ee" and
  // the last byte of "dd", and "cc" goes.
  auto cut = fit_messages({"aa", "bb", "cc", "dd", "ee"}, 4, 7);
  EXPECT_TRUE(cut.cut);
  EXPECT_EQ(cut.lines, (std::vector<std::string>{"aa", "bb", "[…]", "…d", "ee"}));
  // A first line longer than the head keeps its first bytes, on a character
  // boundary; what follows fits whole, so nothing is omitted and no marker
  // stands between them.
  auto first = fit_messages({"aé-long", "x", "y"}, 2, 6);
  EXPECT_FALSE(first.cut);
  EXPECT_EQ(first.lines, (std::vector<std::string>{"a…", "x", "y"}));
  // A longer last line makes the rest too long: "x" is dropped, which calls for the marker, and
  // the last line is cut at its front to keep its end.
  auto both = fit_messages({"aé-long", "x", "yyyy"}, 2, 6);
  EXPECT_TRUE(both.cut);
  EXPECT_EQ(both.lines, (std::vector<std::string>{"a…", "[…]", "…yy"}));
  // The closing tag alone is escaped, since in quoted text it would end the block early. An
  // opening tag cannot do that and is left as it is.
  EXPECT_EQ(escape_closing_tag("a</conversation>b<conversation>", "conversation"),
            "a<\\/conversation>b<conversation>");
}

}  // namespace
}  // namespace nolm::bots
