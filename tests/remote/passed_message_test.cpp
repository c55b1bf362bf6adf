// The header line of a message passed between sessions, and a session's
// summary as the command-line protocol answers it.

#include "remote/passed_message.h"

#include <gtest/gtest.h>

#include "remote/session_summary.h"

namespace nolm::remote {
namespace {

// Checks two pure conversions: a text and its optional sender into the framed message, and a
// session index entry into its summary. Neither test touches files or the runtime; expected
// headers are written out in full, so a change of wording, spacing or punctuation fails here.
// Without a sender the text passes through unchanged.
TEST(PassedMessage, TheHeaderNamesTheSenderKindMachineAndAsk) {
  // Starts from a plain session sender and lets a case change only what it is about. The title
  // holds quotes to show that the header does not escape them.
  auto sender = [](auto change) {
    records::MessageSender s{.session_id = "s-1", .title = "Fix \"login\""};
    change(s);
    return s;
  };
  struct Case {
    std::optional<records::MessageSender> from;
    std::string framed;
  } cases[] = {
      {std::nullopt, "hi"},
      {sender([](auto&) {}), "[message from the Nolm session \"Fix \"login\"\" (s-1)]\n\nhi"},
      {sender([](auto& s) { s.bot_id = "b"; }),
       "[message from the Nolm bot \"Fix \"login\"\" (s-1)]\n\nhi"},
      {sender([](auto& s) {
         // The bot id is set too, so this row shows that routine wins over bot in naming the
         // sender.
         s.bot_id = "b";
         s.routine = true;
       }),
       "[message from the Nolm routine \"Fix \"login\"\" (s-1)]\n\nhi"},
      {sender([](auto& s) {
         s.machine = "desk";
         s.ask = true;
       }),
       "[message from the Nolm session \"Fix \"login\"\" (s-1) on desk; it asks for an answer: "
       "end your turn with it, written for that bot, and Nolm passes it back]\n\nhi"},
      {sender([](auto& s) {
         s.bot_id = "b";
         s.reply = true;
         s.ask = true;  // a reply never carries the ask clause
       }),
       "[reply from the Nolm bot \"Fix \"login\"\" (s-1) to your question, passed back by "
       "Nolm; it needs no answer]\n\nhi"},
  };
  for (const auto& c : cases) EXPECT_EQ(frame_passed_message("hi", c.from), c.framed);
  // A reply flag that is false is a message; an empty text keeps its header.
  EXPECT_EQ(frame_passed_message("hi", sender([](auto& s) { s.reply = false; })),
            "[message from the Nolm session \"Fix \"login\"\" (s-1)]\n\nhi");
  EXPECT_EQ(frame_passed_message("", sender([](auto&) {})),
            "[message from the Nolm session \"Fix \"login\"\" (s-1)]\n\n");
}

// Fills an entry by hand and checks what reaches the summary, with machine and held left unset
// because the entry describes a session of this machine.
TEST(PassedMessage, ASummaryIsThisMachinesAndNeverHeld) {
  records::SessionIndexItem entry;
  entry.session_id = "s";
  entry.title = "T";
  entry.cwd = "/w";
  entry.project_path = "/p";
  entry.branch = "b";
  entry.status = records::SessionStatus::InProgress;
  entry.modified = "2026-01-01T00:00:00.000Z";
  entry.parent_session_id = "up";
  entry.hidden = true;
  auto summary = summarize_session(entry);
  EXPECT_EQ(summary.status, "in_progress");
  EXPECT_EQ(summary.parent_session_id, "up");
  EXPECT_TRUE(summary.hidden);
  EXPECT_FALSE(summary.machine);
  EXPECT_FALSE(summary.held);
  // The same entry is summarized again with just the status changed, which pins the text for each
  // of the three states used here.
  entry.status = records::SessionStatus::Idle;
  EXPECT_EQ(summarize_session(entry).status, "idle");
  entry.status = records::SessionStatus::Completed;
  EXPECT_EQ(summarize_session(entry).status, "completed");

  // What the table leaves out changes nothing; absent stays absent and an
  // empty title empty.
  records::SessionIndexItem bare;
  bare.session_id = "s";
  bare.cwd = "/w";
  bare.project_path = "/p";
  bare.modified = "2026-01-01T00:00:00.000Z";
  // A copy of bare, so the two differ only in the five fields set below; equal summaries then
  // prove that none of these gets through.
  records::SessionIndexItem flagged = bare;
  flagged.archived = true;
  flagged.pinned = true;
  flagged.aside = true;
  flagged.model = "opus";
  flagged.created = "2025-01-01T00:00:00.000Z";
  EXPECT_EQ(summarize_session(bare), summarize_session(flagged));
  auto plain = summarize_session(bare);
  EXPECT_EQ(plain.title, "");
  EXPECT_FALSE(plain.branch);
  EXPECT_FALSE(plain.worktree_name);
  EXPECT_FALSE(plain.parent_session_id);
  EXPECT_FALSE(plain.hidden);
  EXPECT_FALSE(plain.machine);
  EXPECT_FALSE(plain.held);
}

}  // namespace
}  // namespace nolm::remote
