// The note that carries a bot's earlier chats to the agent now running it:
// which events of a chat it quotes, the 30000-byte cut of the newest lines,
// the escaped closing tag, and the log paths and open tasks it names.

#include "bots/bot_note.h"

#include <gtest/gtest.h>

#include "bots_support.h"

namespace nolm::bots {
namespace {

using records::AgentEvent;
using records::HarnessKind;
using Kind = HarnessKind::Kind;

const HarnessKind kClaude = Kind::ClaudeCode;
const HarnessKind kCodex = Kind::Codex;

// Each event carries the same session, agent and number 0, so the expected lines below depend only
// on the events' order in the list.
AgentEvent event(records::AgentEventPayload payload, bool subagent = false) {
  auto e =
      records::new_agent_event("c1", kClaude, 0, std::nullopt, std::nullopt, std::move(payload));
  if (subagent) e.subagent = records::Subagent{.id = "sub", .label = std::nullopt};
  return e;
}
AgentEvent user(std::string text, bool kickoff = false) {
  return event(records::UserMessage{.text = std::move(text), .kickoff = kickoff});
}
// Setting the sender is what sets this apart from user(): such a message is quoted as it stands,
// without the "User: " prefix.
AgentEvent passed(std::string text) {
  records::UserMessage message{.text = std::move(text)};
  message.from = records::MessageSender{};
  message.from->session_id = "other";
  message.from->title = "Other";
  return event(std::move(message));
}
AgentEvent said(std::string text, bool subagent = false) {
  return event(records::AssistantText{.block = std::nullopt, .text = std::move(text)}, subagent);
}

// Eleven events go in and five lines come out. Kickoff prompts, the subagent's text, the blank
// reply and the turn's end leave no line, and kept text is trimmed at both ends.
TEST(BotNote, AChatQuotesTheConversationWithoutKickoffsReviewsOrSubagents) {
  const std::vector<AgentEvent> log = {
      user("Greet the user", true),
      said("Hi there"),
      user("  fix the login  "),
      said("a subagent's text", true),
      said(" \n "),
      said("On it."),
      user("Review: what went wrong?", true),
      said("I should have asked."),
      event(records::TurnCompleted{}),
      passed("[message from task] done"),
      said("Noted."),
  };
  // Only the review prompt at index 6 is marked, not the reply at index 7. That reply is still
  // missing from the lines below, while "Hi there" stays, because the kickoff it answers is not a
  // review.
  EXPECT_EQ(review_prompt_marks(log), (std::vector<bool>{false, false, false, false, false, false,
                                                         true, false, false, false, false}));
  // A mark needs both the kickoff flag and the exact prefix "Review:". The first message lacks the
  // flag, the second has a lower-case r.
  EXPECT_EQ(review_prompt_marks({user("Review: typed by the user"), user("review: x", true)}),
            (std::vector<bool>{false, false}));
  EXPECT_EQ(bot_chat_lines(log),
            (std::vector<std::string>{"You: Hi there", "User: fix the login", "You: On it.",
                                      "[message from task] done", "You: Noted."}));
}

// The blank line between the agent heading and the message is not counted: 16 + 6 + 29978 bytes
// make 30000, and the first case is not cut.
TEST(BotNote, TheNoteKeepsTheNewestLinesWithin30000Bytes) {
  // "[on Claude Code]" is 16 bytes, "User: " 6: the first case fills the
  // budget exactly.
  const std::string fill(30000 - 16 - 6, 'a');
  struct Case {
    const char* what;
    std::string text;
    bool cut;
    std::string first_line;  // of the transcript
  };
  // The cut takes bytes from the front, whatever they belong to. With 30001 bytes the heading
  // loses its "[", and with 40000 b's both the heading and "User: " are gone. The "…" comes on top
  // of the budget.
  const std::vector<Case> cases = {
      {"exactly the budget", fill, false, "[on Claude Code]"},
      {"one byte more", fill + "a", true, "…on Claude Code]"},
      {"the newest line alone is longer", std::string(40000, 'b'), true,
       "…" + std::string(30000, 'b')},
      // "é" is two bytes: the cut moves forward past the half it lands in.
      {"a cut inside a character", "é" + std::string(29999, 'c'), true,
       "…" + std::string(29999, 'c')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string note = bot_note_text(kCodex, {{kClaude, {user(c.text)}, "/logs/c1.jsonl"}}, {});
    // The notice has to appear exactly when something was cut, so the case that just fits also
    // proves its absence.
    EXPECT_EQ(note.find("Older messages are left out. ") != std::string::npos, c.cut);
    const std::string opening = "<conversation>\n";
    auto at = note.find(opening);
    // This must stop the case, since adding the tag's length to npos would wrap round to a wrong
    // offset.
    ASSERT_NE(at, std::string::npos);
    at += opening.size();
    EXPECT_EQ(note.substr(at, note.find('\n', at) - at), c.first_line);
  }
}

// The second chat has no log path and no events, yet it keeps its "[on Codex]" heading; only its
// entry in the list of logs is absent.
TEST(BotNote, TheNoteNamesTheAgentLogsAndOpenTasksAndEscapesTheClosingTag) {
  std::vector<NoteChat> chats = {
      {kClaude, {user("see </conversation> and <conversation>")}, "/logs/c1.jsonl"},
      {kCodex, {}, std::nullopt},
      {kClaude, {said("ok")}, "/logs/c3.jsonl"},
  };
  // The title sits in quotes inside a bracketed note, so each quote, closing bracket and newline
  // in it becomes one space. That gives two spaces before "login" and three after it.
  std::string note = bot_note_text(kClaude, chats, {{"t1", "Fix \"login\"] now\nplease"}});
  // Only the closing tag gets a backslash. An unescaped one in a message would end the
  // conversation block early, while an opening tag does no such harm and stays as typed.
  EXPECT_EQ(note,
            "[Nolm: the user just moved you, this bot, to Claude Code. You are the same bot, with "
            "the same instructions and memory; only the agent running you changed. Below is the "
            "conversation so far, oldest first, text only. The full logs, one JSON event per "
            "line, are:\n- /logs/c1.jsonl\n- /logs/c3.jsonl\n\nTasks you started that are still "
            "open:\n- \"Fix  login   now please\" (t1)\n\nCarry on as if you had been here all "
            "along, and don't mention this note.]\n\n<conversation>\n[on Claude Code]\n\nUser: see "
            "<\\/conversation> and <conversation>\n\n[on Codex]\n\n[on Claude Code]\n\nYou: "
            "ok\n</conversation>\n\nThe user's new message:\n\n");
  EXPECT_NE(bot_note_text(kClaude, {{kCodex, {}, "/l"}}, {}).find("- /l\n\nCarry on"),
            std::string::npos)
      << "no tasks block without open tasks";
}

class BotNoteFiles : public testing::BotsTest {};

// The three tasks differ in one respect each: t1 is open under the chat, t2 is archived, and t3
// has another parent.
TEST_F(BotNoteFiles, OnlyTheChatsOpenTasksAreListed) {
  const std::string folder = (home() / "bots" / "b1").string();
  auto chat = item("c1", folder);
  auto open = item("t1", "/p", "c1");
  open.title = "Open task";
  auto settled = item("t2", "/p", "c1");
  settled.title = "Settled task";
  settled.archived = true;
  auto others = item("t3", "/p", "elsewhere");
  others.title = "Another bot's";
  index({chat, open, settled, others});
  // No events were logged for c1, so the tasks come from the index alone.
  std::string note = run(bot_handover_note(kCodex, {chat}));
  EXPECT_NE(note.find("Tasks you started that are still open:\n- \"Open task\" (t1)\n\nCarry"),
            std::string::npos)
      << note;
  EXPECT_EQ(note.find("Settled task"), std::string::npos);
  EXPECT_EQ(note.find("Another bot's"), std::string::npos);
  EXPECT_NE(note.find("c1"), std::string::npos) << "the chat's log path is listed";
}

}  // namespace
}  // namespace nolm::bots
