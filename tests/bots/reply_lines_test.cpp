// The narrow view of log lines that the reply readers use, and what a bot
// answered a task that wrote into its chat, read from the end of the log.

#include "bots/reply_lines.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "bots/task_reply.h"
#include "support/temp_dir.h"

namespace nolm::bots {
namespace {

// Checks how single log lines are narrowed to what the reply readers need, then how
// task_reply_in_log uses such lines to find a bot's answer to a task. The TaskReply fixture builds
// lines in the log's JSON shape, writes them to a temporary file and searches it from the end. Its
// cases settle which messages count as the task's, which texts make up the answer, and how far and
// how often the search goes back.
TEST(ReplyLines, TheViewReadsThreeTypesAndTwoKeysOfTheSender) {
  struct Case {
    const char* line;
    std::optional<ReplyPayload> payload;  // none: the line does not read
  };
  // Of the sender just the session id and bot id remain, so title, chain and hop vanish from the
  // first case. A message without a sender reads as one with none. A status that is missing or not
  // a string refuses the line, and so does a subagent object, while a null subagent counts as no
  // subagent.
  const std::vector<Case> cases = {
      {R"({"seq":1,"payload":{"type":"user_message","text":"hi","from":{"sessionId":"t1","title":"Task","machine":null,"botId":"b1","chain":"c","hop":2,"ask":true,"reply":false}}})",
       ReplyUserMessage{"hi", ReplySender{"t1", "b1"}}},
      {R"({"payload":{"type":"user_message","text":"mine"}})", ReplyUserMessage{"mine", {}}},
      {R"({"payload":{"type":"turn_completed","status":"error","stopReason":"max_tokens"}})",
       ReplyTurnCompleted{"error", std::nullopt}},
      {R"({"payload":{"type":"turn_completed","status":"success","finalText":"x"}})",
       ReplyTurnCompleted{"success", "x"}},
      // The status is what a turn's end is read by: without it the line is none.
      {R"({"payload":{"type":"turn_completed","stopReason":"error","finalText":"x"}})",
       std::nullopt},
      {R"({"payload":{"type":"turn_completed","status":7}})", std::nullopt},
      {R"({"payload":{"type":"tool_call_started","callId":"c","name":"Bash"}})", std::nullopt},
      {R"({"subagent":null,"payload":{"type":"assistant_text","text":"said"}})",
       ReplyAssistantText{"said"}},
      {R"({"subagent":{"id":"s"},"payload":{"type":"assistant_text","text":"said"}})",
       std::nullopt},
      // Not as the log writer writes it: not even parsed.
      {R"({"payload":{"type": "assistant_text","text":"said"}})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(parse_chat_line(c.line), c.payload);
  }
  // Reads the JSON directly instead of through parse_chat_line, so the refusal seen here comes
  // from reading the payload's type.
  EXPECT_FALSE(json::from_str<Line>(R"({"payload":{"type":"notice","text":"x"}})"))
      << "another type is refused";
}

// A chat log written line by line, for task_reply_in_log.
class TaskReply : public ::testing::Test {
 protected:
  static std::string from(const std::string& text, const std::string& sender,
                          std::optional<std::string> bot = std::nullopt) {
    nlohmann::json sent = {{"sessionId", sender}, {"title", "Task"}, {"machine", nullptr}};
    // The key is written only when a bot is given, because a sender that names a bot makes the
    // message a bot's and not a task's.
    if (bot) sent["botId"] = *bot;
    // dump() without an indent puts no blank after a colon, the form parse_chat_line requires. It
    // also escapes line breaks inside the text, so one event stays one line of the log.
    return nlohmann::json{{"payload", {{"type", "user_message"}, {"text", text}, {"from", sent}}}}
        .dump();
  }
  static std::string user(const std::string& text) {
    return nlohmann::json{{"payload", {{"type", "user_message"}, {"text", text}}}}.dump();
  }
  static std::string said(const std::string& text) {
    return nlohmann::json{{"payload", {{"type", "assistant_text"}, {"text", text}}}}.dump();
  }
  // As the engine logs a turn's end: the status, the agent's own stop reason
  // beside it and, for a turn that failed, its final text.
  static std::string ended(std::optional<std::string> stop_reason = std::nullopt,
                           std::optional<std::string> final_text = std::nullopt,
                           std::string status = "") {
    // With no status given, a final text means a failed turn: ended("error", "oops") gets status
    // "error" and ended() gets "success". A caller passes the status to break that link, as the
    // "interrupted" case does.
    if (status.empty()) status = final_text ? "error" : "success";
    nlohmann::json payload = {
        {"type", "turn_completed"}, {"status", status}, {"stopReason", nullptr}};
    if (stop_reason) payload["stopReason"] = *stop_reason;
    if (final_text) payload["finalText"] = *final_text;
    return nlohmann::json{{"payload", payload}}.dump();
  }
  std::string write(const std::vector<std::string>& lines) {
    // Opening the stream empties the file, so each call replaces the previous log. The stream is
    // closed when the function returns, before the caller can read the path.
    std::ofstream out(log_);
    for (const auto& line : lines) out << line << "\n";
    return log_.string();
  }
  std::optional<std::string> reply(const std::vector<std::string>& lines,
                                   const std::string& task = "t1") {
    auto found = task_reply_in_log(write(lines), task);
    // An unreadable log is reported as a failure here, so an empty result is not mistaken for "no
    // answer" without a trace.
    EXPECT_TRUE(found) << found.error();
    return found ? *found : std::nullopt;
  }

  // Must stay above log_: members are initialised in the order they are declared, and log_ is
  // built from this directory's path.
  nolm::testing::TempDir dir_;
  std::filesystem::path log_ = dir_.path() / "chat.jsonl";
};

TEST_F(TaskReply, TheAnswerToTheNewestAnsweredTaskMessage) {
  struct Case {
    const char* what;
    std::vector<std::string> lines;
    std::optional<std::string> answer;
  };
  // The newest task message is tried first. If its turn gave no text, or a bot's message came
  // before the reply, the search goes on to an older one. Texts up to the turn's end are joined
  // with a blank line and blank ones dropped: "Good.", " ", "Merging." gives "Good.\n\nMerging.".
  // A last text equal to the final text is dropped when the status is "error", whatever the stop
  // reason, and kept when the status is "interrupted".
  const std::vector<Case> cases = {
      {"two texts before the turn ends",
       {from("[from t1]\n\ndone", "t1"), said("Good."), said(" "), said("Merging."), ended()},
       "Good.\n\nMerging."},
      {"answered only the first of two",
       {from("one", "t1"), said("first answer"), ended(), from("two", "t1"), ended()},
       "first answer"},
      {"the final text of a turn stopped by an error is no part of it",
       {from("one", "t1"), said("kept"), said("oops"), ended("error", "oops")},
       "kept"},
      {"a failed turn's final text is no part of it, whatever its stop reason",
       {from("one", "t1"), said("kept"), said("oops"), ended("prompt_too_long", "oops")},
       "kept"},
      {"a turn that did not fail keeps a last text equal to its final text",
       {from("one", "t1"), said("kept"), said("oops"), ended("error", "oops", "interrupted")},
       "kept\n\noops"},
      {"another task's message before the reply is passed over",
       {from("one", "t1"), from("other", "t2"), said("to both"), ended()},
       "to both"},
      {"a bot's message before the reply ends it; the older one is tried",
       {from("old", "t1"), said("old answer"), ended(), from("new", "t1"), from("hi", "c2", "b2"),
        said("to the bot"), ended()},
       "old answer"},
      {"the user's own message before the reply ends it",
       {from("one", "t1"), user("stop"), said("to the user"), ended()},
       std::nullopt},
      {"a stall nudge is no task message",
       {from("real", "t1"), said("real answer"), ended(), from("[Nolm]\n\nStall nudge: go", "t1"),
        said("nudged"), ended(), from("Stall nudge: again", "t1"), said("nudged"), ended()},
       "real answer"},
      {"a sender naming a bot is no task message",
       {from("one", "t1", "b9"), said("to the bot"), ended()},
       std::nullopt},
      {"a log that ends while collecting", {from("one", "t1"), said("so far")}, "so far"},
      {"no message of the task", {from("one", "t2"), said("x"), ended()}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(reply(c.lines), c.answer);
  }
  EXPECT_EQ(reply({from("one", "t1"), said("x"), ended()}, ""), std::nullopt)
      << "an empty task id matches nothing";
}

TEST_F(TaskReply, AtMostTenTaskMessagesWithinTheWindowAreTried) {
  std::vector<std::string> lines = {from("answered", "t1"), said("the answer"), ended()};
  // Nine unanswered messages after the answered one make it the tenth from the end, the last that
  // is tried. One more pushes it to eleventh.
  for (int i = 0; i < 9; ++i) lines.push_back(from("unanswered", "t1")), lines.push_back(ended());
  EXPECT_EQ(reply(lines), "the answer");
  lines.push_back(from("unanswered", "t1"));
  lines.push_back(ended());
  EXPECT_EQ(reply(lines), std::nullopt) << "the eleventh from the end is not tried";

  // Small blocks: an id across two blocks is still found; the window ends
  // the search.
  std::vector<std::string> far = {from("far", "t1"), said("far answer"), ended()};
  const std::string filler = said(std::string(1000, 'x'));
  for (int i = 0; i < 40; ++i) far.push_back(filler);
  const std::string log = write(far);
  const auto size = std::filesystem::file_size(log);
  // A block of 7 bytes is shorter than the session id's key with its value, so a match has to span
  // several reads. The larger sizes place the block edges elsewhere in the same log.
  for (uint64_t block : {7, 64, 1000, 4096}) {
    SCOPED_TRACE(block);
    EXPECT_EQ(*task_reply_in_log(log, "t1", {.window = size, .block = block, .tries = 10}),
              "far answer");
    // The window counts back from the end, so 200 bytes less leaves out the start of the log. The
    // message line is about 100 bytes long and stands first, so it falls outside.
    EXPECT_EQ(*task_reply_in_log(log, "t1", {.window = size - 200, .block = block, .tries = 10}),
              std::nullopt);
  }
  // A log that cannot be opened is an error, unlike a readable log with no answer, which is a
  // success holding nothing.
  EXPECT_FALSE(task_reply_in_log((dir_.path() / "missing.jsonl").string(), "t1"));
}

// A 100 MB log: the search reaches 32 MiB back and no further.
TEST_F(TaskReply, AHundredMegabyteLogIsSearchedThirtyTwoMebibytesBack) {
  const std::string filler = said(std::string(1 << 20, 'x'));
  // The message goes in at the first step where at most `back` bytes remain. Filler lines are
  // slightly over 1 MiB, so for 31 MiB there are 69 of them before the message and 31 after it.
  // That puts it a little more than 31 MiB from the end, still inside the window.
  auto log_with_message_at = [&](uint64_t back) {
    std::ofstream out(log_, std::ios::trunc);
    const std::string message = from("far", "t1") + "\n" + said("found it") + "\n" + ended() + "\n";
    uint64_t written = 0;
    const uint64_t total = 100ull << 20;
    // Without this flag the condition would hold on each later round as well, and a fresh copy of
    // the message would land near the end of the log.
    bool placed = false;
    while (written < total) {
      if (!placed && total - written <= back) {
        out << message;
        written += message.size();
        placed = true;
      }
      out << filler << "\n";
      written += filler.size() + 1;
    }
  };
  log_with_message_at(31ull << 20);
  EXPECT_EQ(*task_reply_in_log(log_.string(), "t1"), "found it");
  // Here 67 filler lines come before the message and 33 after it, so it lies beyond the default
  // window.
  log_with_message_at(33ull << 20);
  EXPECT_EQ(*task_reply_in_log(log_.string(), "t1"), std::nullopt);
}

}  // namespace
}  // namespace nolm::bots
