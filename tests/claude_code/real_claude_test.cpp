// The real Claude Code against the scripted fake model API: streamed text,
// permission cards, a lasting permission, a question card, an interrupt,
// usage and cost, the in-process tools of a bot's chat, model errors.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "bots/bot_list.h"
#include "claude_peer.h"
#include "harness/claude_code/control.h"
#include "harness/claude_code/no_reply.h"
#include "harness/claude_code/permissions.h"
#include "store/session_log.h"
#include "support/eventually.h"

namespace nolm::claude_code {
namespace {

using nlohmann::json;
using testing::ClaudePeer;
using testing::read_file;

// Nothing the real program printed failed to read or map.
void expect_no_read_failures(const ClaudePeer& peer) {
  // Only the stages "parse" and "map" count as failures here; an entry with any other stage
  // passes. The whole entry is dumped on a failure, so the offending line can be found.
  for (const auto& failure : peer.parse_failures()) {
    EXPECT_NE(failure["stage"], "parse") << failure.dump();
    EXPECT_NE(failure["stage"], "map") << failure.dump();
  }
}

TEST(RealClaudeTest, StreamedAnswerArrivesAsDeltasInOrderWithUsageAndCost) {
  // The scripted reply comes in three chunks that carry their own spaces, so "Hello" + " there," +
  // " friend." must join to exactly the full text.
  ClaudePeer peer(json::array(
      {{{"text", "Hello there, friend."},
        {"chunks", {"Hello", " there,", " friend."}},
        {"usage",
         {{"input_tokens", 120}, {"output_tokens", 30}, {"cache_read_input_tokens", 7}}}}}));
  peer.start();
  peer.send_user("say hello");
  auto done = peer.wait_event("turn_completed");
  ASSERT_TRUE(done);

  // One entry is added for each event from index 0 up to the turn's end, so a position in `kinds`
  // is also the event's index in the peer. The lookup of the `assistant_text` payload further down
  // relies on this.
  std::vector<std::string> kinds;
  std::string streamed;
  std::vector<std::string> delta_kinds;
  for (size_t i = 0; i <= *done; ++i) {
    auto p = peer.payload(i);
    kinds.push_back(p["type"]);
    if (p["type"] == "delta") {
      delta_kinds.push_back(p["delta"]);
      if (p["delta"] == "text_delta") streamed += p["text"].get<std::string>();
    }
  }
  EXPECT_EQ(kinds.front(), "turn_started");
  EXPECT_EQ(streamed, "Hello there, friend.");
  EXPECT_EQ(delta_kinds, (std::vector<std::string>{"block_start", "text_delta", "text_delta",
                                                   "text_delta", "block_stop"}));
  // The deltas do not replace the finished message: the whole text must also arrive once more as
  // an `assistant_text` event within the same turn.
  auto text = std::find(kinds.begin(), kinds.end(), "assistant_text");
  ASSERT_NE(text, kinds.end());
  EXPECT_EQ(peer.payload(static_cast<size_t>(text - kinds.begin()))["text"],
            "Hello there, friend.");

  auto completed = peer.payload(*done);
  EXPECT_EQ(completed["status"], "success");
  EXPECT_EQ(completed["finalText"], "Hello there, friend.");
  EXPECT_EQ(completed["usage"]["inputTokens"], 120);
  EXPECT_EQ(completed["usage"]["outputTokens"], 30);
  EXPECT_EQ(completed["usage"]["cachedInputTokens"], 7);
  // The total is input plus output, 120 + 30 = 150; the 7 cached tokens are reported on their own
  // and not added.
  EXPECT_EQ(completed["usage"]["totalTokens"], 150);
  EXPECT_GT(completed["usage"]["costUsd"].get<double>(), 0.0);
  ASSERT_FALSE(completed["usage"]["perModel"].empty());

  // Session events are numbered in the order the lines came.
  auto events = peer.events();
  // Comparing with the index demands a start at 0 with neither a gap nor a repeated number.
  for (size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].seq, i);
  expect_no_read_failures(peer);

  // The request went to the fake on loopback only, with the dummy key.
  auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["headers"]["x-api-key"], "sk-fake");
  EXPECT_EQ(requests[0]["body"]["stream"], true);

  // Closing the input is what ends the process here. The exit must be awaited before its reason is
  // read, and an end of this kind has to be told as `kClaudeStopped`.
  peer.close_input();
  ASSERT_TRUE(peer.wait_exit());
  EXPECT_EQ(peer.exit_reason(), std::string(kClaudeStopped));
}

TEST(RealClaudeTest, AllowingAPermissionCardRunsTheToolAndTheFileChanges) {
  // Two scripted steps make one turn: the first answers the user's WRITE with a tool call, the
  // second answers the follow-up request that carries the tool's result.
  ClaudePeer peer(json::array(
      {{{"match", "WRITE"},
        {"tool_use",
         {{"name", "Write"}, {"input", {{"file_path", "hello.txt"}, {"content", "hi there"}}}}}},
       {{"match", "[tool_result]"}, {"text", "Wrote it."}}}));
  peer.start();
  peer.send_user("WRITE the file");
  auto asked = peer.wait_event("permission_requested");
  ASSERT_TRUE(asked);
  auto card = peer.payload(*asked);
  EXPECT_EQ(card["toolName"], "Write");
  // The model asked for the relative "hello.txt", yet the card must show the full path inside the
  // work folder.
  EXPECT_EQ(card["input"]["file_path"], (peer.work() / "hello.txt").string());
  // The order of the options is part of the check: "once" stands first and "deny" last. These ids
  // are also the keys under which the pending entry holds its options.
  EXPECT_EQ(card["options"].front()["id"], "once");
  EXPECT_EQ(card["options"].back()["id"], "deny");
  // While the card is open the file must not exist yet, which shows that the tool waits for the
  // answer.
  EXPECT_FALSE(std::filesystem::exists(peer.work() / "hello.txt"));

  auto pending = peer.pending().take(card["requestId"]);
  ASSERT_TRUE(pending);
  peer.send_raw(claude_option_response(card["requestId"], *pending, pending->options.at("once")));
  // The second argument is the index from which the search starts, so only an end of turn from the
  // card onwards counts.
  auto done = peer.wait_event("turn_completed", *asked);
  ASSERT_TRUE(done);
  EXPECT_EQ(peer.payload(*done)["status"], "success");
  EXPECT_EQ(read_file(peer.work() / "hello.txt"), "hi there");
  // The tool's completion may already be recorded by now. Searching again from the card's index,
  // not from the turn's end, still finds it.
  auto completed = peer.wait_event("tool_call_completed", *asked);
  ASSERT_TRUE(completed);
  EXPECT_EQ(peer.payload(*completed)["result"]["isError"], false);
  expect_no_read_failures(peer);
}

TEST(RealClaudeTest, DenyingAPermissionCardKeepsTheToolFromRunning) {
  ClaudePeer peer(json::array(
      {{{"match", "WRITE"},
        {"tool_use", {{"name", "Write"}, {"input", {{"file_path", "no.txt"}, {"content", "no"}}}}}},
       {{"match", "[tool_result]"}, {"text", "Understood."}}}));
  peer.start();
  peer.send_user("WRITE the file");
  auto asked = peer.wait_event("permission_requested");
  ASSERT_TRUE(asked);
  auto card = peer.payload(*asked);
  auto pending = peer.pending().take(card["requestId"]);
  ASSERT_TRUE(pending);
  peer.send_raw(claude_option_response(card["requestId"], *pending, pending->options.at("deny")));
  // A denied call does not vanish: it completes as well, with `isError` true and the denial as its
  // text, so each started call can be paired with an end.
  auto completed = peer.wait_event("tool_call_completed", *asked);
  ASSERT_TRUE(completed);
  EXPECT_EQ(peer.payload(*completed)["result"]["isError"], true);
  EXPECT_EQ(peer.payload(*completed)["result"]["text"], "The user denied permission to use Write.");
  auto done = peer.wait_event("turn_completed", *asked);
  ASSERT_TRUE(done);
  EXPECT_FALSE(std::filesystem::exists(peer.work() / "no.txt"));
  // The denial must also reach the model: the last request's messages have to contain the same
  // sentence that the event showed.
  EXPECT_NE(peer.requests().back()["body"]["messages"].dump().find(
                "The user denied permission to use Write."),
            std::string::npos);
  expect_no_read_failures(peer);
}

TEST(RealClaudeTest, AlwaysAllowSendsTheExactAnswerAndClaudeKeepsTheRule) {
  const std::string command = "echo from-bash > bash.txt";
  ClaudePeer peer(json::array(
      {{{"match", "RUN"},
        {"tool_use",
         {{"name", "Bash"}, {"input", {{"command", command}, {"description", "run a command"}}}}}},
       {{"match", "[tool_result]"}, {"text", "Ran it."}}}));
  // Claude Code keeps local settings at its project's root, the nearest folder
  // with a ".git" above the work folder: make the work folder that root, so a
  // stray "/tmp/.git" on the machine cannot take the file elsewhere.
  ASSERT_EQ(std::system(("git init -q '" + peer.work().string() + "'").c_str()), 0);
  peer.start();
  peer.send_user("RUN it");
  auto asked = peer.wait_event("permission_requested");
  ASSERT_TRUE(asked);
  auto card = peer.payload(*asked);
  // This points into `card`, so `card` must stay alive and unchanged while the pointer is used.
  const json* always = nullptr;
  // The option is found by its kind, and its id is read from it later to pick the pending entry's
  // option. Were there several of this kind, the last would be taken.
  for (const auto& option : card["options"])
    if (option["kind"] == "always_rule") always = &option;
  ASSERT_NE(always, nullptr) << card.dump();
  const std::string label = (*always)["label"];
  // "Always allow " is 13 characters long with its final space, so `substr(13)` leaves just the
  // rule. The check comes first because `substr` throws on a label shorter than that.
  ASSERT_TRUE(label.starts_with("Always allow "));
  const std::string rule = label.substr(13);

  const std::string request_id = card["requestId"];
  auto pending = peer.pending().take(request_id);
  ASSERT_TRUE(pending);
  const std::string answer =
      claude_option_response(request_id, *pending, pending->options.at((*always)["id"]));
  // The answer is compared as text, so key order and the absence of spaces count, which a
  // comparison of parsed JSON would ignore. The rule is pasted in without escaping, so this
  // expectation holds for a rule that has no quotes or backslashes.
  const std::string expected =
      R"({"response":{"request_id":")" + request_id +
      R"(","response":{"behavior":"allow","toolUseID":")" + card["toolUseId"].get<std::string>() +
      R"(","updatedInput":)" + card["input"].dump() +
      R"(,"updatedPermissions":[{"type":"addRules","rules":[{"toolName":"Bash","ruleContent":")" +
      rule +
      R"("}],"behavior":"allow","destination":"localSettings"}]},"subtype":"success"},"type":"control_response"})";
  EXPECT_EQ(answer, expected);
  peer.send_raw(answer);

  auto done = peer.wait_event("turn_completed", *asked);
  ASSERT_TRUE(done);
  // `echo` ends its output with a newline, hence the "\n" after the text.
  EXPECT_EQ(read_file(peer.work() / "bash.txt"), "from-bash\n");
  // Claude Code took the update: the rule is in its local settings. It may write
  // the file a moment after the turn's result: wait for it (20 s at most).
  std::string settings;
  // The result of the wait is not used. The last text read stays in `settings`, so the check after
  // it decides, and prints what the file held if the rule never came.
  nolm::testing::eventually(
      [&] {
        settings = read_file(peer.work() / ".claude" / "settings.local.json");
        return settings.find(rule) != std::string::npos;
      },
      std::chrono::seconds(20));
  EXPECT_NE(settings.find(rule), std::string::npos) << settings;
  expect_no_read_failures(peer);
}

TEST(RealClaudeTest, AQuestionCardIsAnsweredAndTheModelGetsTheAnswer) {
  json questions = json::array({{{"question", "Which colour?"},
                                 {"header", "Colour"},
                                 {"multiSelect", false},
                                 {"options",
                                  {{{"label", "Red"}, {"description", "warm"}},
                                   {{"label", "Blue"}, {"description", "cool"}}}}}});
  // The model's call of AskUserQuestion must surface as `questions_asked`, not as a permission
  // card.
  ClaudePeer peer(json::array(
      {{{"match", "ASK"},
        {"tool_use", {{"name", "AskUserQuestion"}, {"input", {{"questions", questions}}}}}},
       {{"match", "[tool_result]"}, {"text", "Blue it is."}}}));
  peer.start();
  peer.send_user("ASK me");
  auto asked = peer.wait_event("questions_asked");
  ASSERT_TRUE(asked);
  auto card = peer.payload(*asked);
  ASSERT_EQ(card["questions"].size(), 1u);
  EXPECT_EQ(card["questions"][0]["question"], "Which colour?");
  // The script never mentions free text, so this flag is added on the way to the card: the user
  // may type an answer besides Red and Blue.
  EXPECT_EQ(card["questions"][0]["freeText"], true);

  auto pending = peer.pending().take(card["requestId"]);
  ASSERT_TRUE(pending);
  // A question has no option ids to pick from. Its answer is built by `claude_answers_response`,
  // from pairs of the question's full text and the chosen answer.
  EXPECT_TRUE(pending->options.empty());
  peer.send_raw(claude_answers_response(card["requestId"], *pending, {{"Which colour?", "Blue"}}));
  auto done = peer.wait_event("turn_completed", *asked);
  ASSERT_TRUE(done);
  EXPECT_EQ(peer.payload(*done)["status"], "success");
  auto requests = peer.requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_NE(requests.back()["body"]["messages"].dump().find("Blue"), std::string::npos);
  expect_no_read_failures(peer);
}

TEST(RealClaudeTest, AnInterruptStopsTheTurnAndTheNextTurnAnswers) {
  // Forty chunks 250 ms apart would take about 10 s. That is longer than both the 8 s wait and the
  // 5 s limit below, so a turn that merely ran to its end could not pass.
  std::vector<std::string> chunks(40, "slow ");
  ClaudePeer peer(
      json::array({{{"match", "SLOW"}, {"text", "slow"}, {"chunks", chunks}, {"delay_ms", 250}},
                   {{"match", "again"}, {"text", "Back again."}}}));
  peer.start();
  peer.send_user("SLOW please");
  // The interrupt must hit a turn that is already streaming, so the first delta is awaited before
  // it is sent and before the clock starts.
  ASSERT_TRUE(peer.wait_event("delta"));
  const auto started = std::chrono::steady_clock::now();
  auto interrupt = control_envelope(control::Interrupt{});
  peer.send_raw(interrupt.line);
  auto done = peer.wait_event("turn_completed", 0, std::chrono::seconds(8));
  ASSERT_TRUE(done);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  // An interrupted turn is recorded with the status "error", but the process lives on and takes
  // the next message without a new start.
  EXPECT_EQ(peer.payload(*done)["status"], "error");

  peer.send_user("again");
  // The search starts one past the interrupted turn's end; from `*done` itself it would find that
  // same event again.
  auto next = peer.wait_event("turn_completed", *done + 1);
  ASSERT_TRUE(next);
  EXPECT_EQ(peer.payload(*next)["status"], "success");
  EXPECT_EQ(peer.payload(*next)["finalText"], "Back again.");
  expect_no_read_failures(peer);
}

// Claude Code reports the process's running cost at every turn end; each
// recorded turn must carry its own, also the first one after a restart.
TEST(RealClaudeTest, EachTurnRecordsItsOwnCostAcrossARestartWithResume) {
  // Turn n uses n times the tokens of the first, so its own cost is n times the first cost.
  // Recording the running total instead would give 1, 3, 6 and 10 times, and the second turn would
  // already fail.
  json script = json::array();
  const std::vector<std::string> words = {"one", "two", "three", "four"};
  for (size_t i = 0; i < words.size(); ++i) {
    const uint64_t n = i + 1;
    script.push_back({{"match", "turn " + words[i]},
                      {"text", "Answer " + words[i] + "."},
                      {"usage", {{"input_tokens", 100 * n}, {"output_tokens", 10 * n}}}});
  }
  ClaudePeer peer(script);
  // The id is fixed by the test so that the second start can resume the very session that the
  // first one opened.
  const std::string session = "0b7c4f52-6f1e-4c1a-9d9e-2b1d3f5a7c01";
  peer.start({"--session-id=" + session});
  std::vector<json> turns;
  size_t from = 0;
  // `from` moves past each turn's end, so the next search cannot find an old one. It is not reset
  // at the restart, because the peer's events run on across both processes. A failed ASSERT leaves
  // only this lambda, not the test; the count of turns checked afterwards catches that.
  auto turn = [&](const std::string& word) {
    peer.send_user("turn " + word);
    auto done = peer.wait_event("turn_completed", from);
    ASSERT_TRUE(done) << word;
    from = *done + 1;
    turns.push_back(peer.payload(*done));
    EXPECT_EQ(turns.back()["finalText"], "Answer " + word + ".");
  };
  for (const char* word : {"one", "two", "three"}) turn(word);
  // The first process must be gone before the second one resumes its session.
  peer.close_input();
  ASSERT_TRUE(peer.wait_exit());
  peer.start({"--resume=" + session});
  turn("four");
  ASSERT_EQ(turns.size(), 4u);

  const double first = turns[0]["usage"]["costUsd"].get<double>();
  ASSERT_GT(first, 0.0);
  for (size_t i = 0; i < turns.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& usage = turns[i]["usage"];
    const double n = static_cast<double>(i + 1);
    EXPECT_EQ(usage["inputTokens"], 100 * (i + 1));
    // Costs are floating-point numbers, so a difference of a millionth of the first turn's cost is
    // let through as rounding.
    EXPECT_NEAR(usage["costUsd"].get<double>(), n * first, first * 1e-6);
    // Only one model takes part, so its entry must carry the same input tokens and cost as the
    // whole turn.
    ASSERT_EQ(usage["perModel"].size(), 1u);
    EXPECT_EQ(usage["perModel"][0]["inputTokens"], 100 * (i + 1));
    EXPECT_EQ(usage["perModel"][0]["outputTokens"], 10 * (i + 1));
    EXPECT_NEAR(usage["perModel"][0]["costUsd"].get<double>(), n * first, first * 1e-6);
  }
  expect_no_read_failures(peer);
}

TEST(RealClaudeTest, InterruptingWhileACardIsOpenWithdrawsTheCard) {
  ClaudePeer peer(json::array(
      {{{"match", "WRITE"},
        {"tool_use",
         {{"name", "Write"}, {"input", {{"file_path", "x.txt"}, {"content", "x"}}}}}}}));
  peer.start();
  peer.send_user("WRITE it");
  auto asked = peer.wait_event("permission_requested");
  ASSERT_TRUE(asked);
  const std::string request_id = peer.payload(*asked)["requestId"];
  peer.send_raw(control_envelope(control::Interrupt{}).line);
  // Nobody answers this card. The interrupt alone must produce a decision, marked automatic and
  // labelled "Withdrawn", so that the card does not stay open.
  auto withdrawn = peer.wait_event("permission_decided", *asked);
  ASSERT_TRUE(withdrawn);
  auto p = peer.payload(*withdrawn);
  EXPECT_EQ(p["requestId"], request_id);
  EXPECT_EQ(p["label"], "Withdrawn");
  EXPECT_EQ(p["behavior"], "deny");
  EXPECT_EQ(p["automatic"], true);
  // The pending entry must be gone too, so an answer that comes late finds nothing to answer.
  EXPECT_FALSE(peer.pending().take(request_id));
  // Searching from the withdrawal also checks the order: the card is closed before the turn ends.
  auto done = peer.wait_event("turn_completed", *withdrawn);
  ASSERT_TRUE(done);
  EXPECT_EQ(peer.payload(*done)["status"], "error");
  EXPECT_FALSE(std::filesystem::exists(peer.work() / "x.txt"));
  expect_no_read_failures(peer);
}

TEST(RealClaudeTest, AModelErrorEndsTheTurnAsAnError) {
  ClaudePeer peer(json::array(
      {{{"error", {{"status", 429}, {"type", "rate_limit_error"}, {"message", "slow down"}}},
        {"headers", {{"retry-after", "0"}}}}}));
  peer.start();
  peer.send_user("hello");
  auto done = peer.wait_event("turn_completed");
  ASSERT_TRUE(done);
  // The refused request must still finish the turn, with the status "error", so that whoever waits
  // for its end is not left hanging.
  EXPECT_EQ(peer.payload(*done)["status"], "error");
  expect_no_read_failures(peer);
}

TEST(RealClaudeTest, ARateLimitedRequestIsRetriedAndTheRetryIsReported) {
  ClaudePeer peer(json::array(
      {{{"error", {{"status", 429}, {"type", "rate_limit_error"}, {"message", "slow down"}}},
        {"headers", {{"retry-after", "0"}}}},
       {{"text", "Made it."}}}));
  // One retry is allowed, and it is set before the start. The 429 uses up the first request, and
  // the retry gets "Made it.".
  peer.max_retries = "1";
  peer.start();
  peer.send_user("hello");
  auto retry = peer.wait_event("api_retry");
  ASSERT_TRUE(retry);
  auto p = peer.payload(*retry);
  // Attempts count from 1, so the only retry is number 1 of 1.
  EXPECT_EQ(p["attempt"], 1);
  EXPECT_EQ(p["maxRetries"], 1);
  EXPECT_EQ(p["status"], 429);
  auto done = peer.wait_event("turn_completed", *retry);
  ASSERT_TRUE(done);
  EXPECT_EQ(peer.payload(*done)["status"], "success");
  EXPECT_EQ(peer.payload(*done)["finalText"], "Made it.");
  // The failed request and its one retry make two; a turn that succeeded after a retry shows no
  // trace of the error in its status.
  EXPECT_EQ(peer.requests().size(), 2u);
  expect_no_read_failures(peer);
}

// A bot's chat: Claude Code is given the in-process server and calls it.
class BotChatTest : public ::testing::Test {
 protected:
  // Call this before the peer starts. It registers a bot whose path is the peer's work folder and
  // stores a user message under the peer's session id, so that the reaction has a message to
  // attach to.
  void make_bot_chat(ClaudePeer& peer) {
    json bots = json::array({{{"id", "b1"},
                              {"name", "Bo"},
                              {"path", peer.work().string()},
                              {"created", "2026-01-02T03:04:05.678Z"}}});
    nolm::testing::write_file(peer.root() / "data" / "bots.json", bots.dump());
    auto user = records::new_agent_event(peer.session_id, records::HarnessKind::Kind::ClaudeCode, 0,
                                         std::nullopt, std::nullopt,
                                         records::UserMessage{.text = "thanks!"});
    message_id_ = user.id;
    ASSERT_TRUE(testing::run(store::append_session_event(user)));
  }
  // The config makes the in-process server known, and the tools listed as allowed run without a
  // permission card. That is why the bot tests answer no card.
  std::vector<std::string> bot_args() {
    return {"--mcp-config", claude_mcp_config(), "--allowedTools",
            "Bash(nolm:*),mcp__nolm__no_reply_needed,mcp__nolm__react"};
  }
  // Id of the stored user message; a recorded reaction must point to it.
  std::string message_id_;
};

TEST_F(BotChatTest, ReactRecordsAReactionAndClosesTheTurn) {
  ClaudePeer peer(json::array(
      {{{"match", "thanks"},
        {"tool_use", {{"name", "mcp__nolm__react"}, {"input", {{"emoji", "LIKE"}}}}}}}));
  make_bot_chat(peer);
  peer.start(bot_args());
  peer.send_user("thanks!");
  auto reacted = peer.wait_event("reaction");
  ASSERT_TRUE(reacted);
  auto reaction = peer.payload(*reacted);
  // The model passes the name "LIKE", and the event must hold the thumbs-up character itself.
  EXPECT_EQ(reaction["emoji"], "\U0001F44D");
  EXPECT_EQ(reaction["messageId"], message_id_);
  // The flag may be left out when it is false, so a missing key and an explicit false both pass.
  EXPECT_EQ(reaction.value("byUser", false), false);
  auto done = peer.wait_event("turn_completed", *reacted);
  ASSERT_TRUE(done);
  EXPECT_EQ(peer.payload(*done)["status"], "success");
  // The tool's answer told Claude Code to close the turn: no further request.
  bool answered = false;
  for (const auto& line : peer.sent())
    if (line.find("Reacted \U0001F44D to the user's message.") != std::string::npos)
      answered = true;
  EXPECT_TRUE(answered);
  EXPECT_EQ(peer.requests().size(), 1u);
  expect_no_read_failures(peer);
}

TEST_F(BotChatTest, NoReplyNeededClosesTheTurnWithoutText) {
  ClaudePeer peer(json::array(
      {{{"match", "ok"},
        {"tool_use", {{"name", "mcp__nolm__no_reply_needed"}, {"input", json::object()}}}}}));
  make_bot_chat(peer);
  peer.start(bot_args());
  peer.send_user("ok");
  auto done = peer.wait_event("turn_completed");
  ASSERT_TRUE(done);
  EXPECT_EQ(peer.payload(*done)["status"], "success");
  // The tool's server lives in this process, so its answer travels to Claude Code as a sent line
  // and is looked for there, not among the events.
  bool answered = false;
  for (const auto& line : peer.sent())
    if (line.find("Done: the turn is closed with no reply.") != std::string::npos) answered = true;
  EXPECT_TRUE(answered);
  // A second request would mean that the tool's result went back to the model for more text.
  EXPECT_EQ(peer.requests().size(), 1u);
  expect_no_read_failures(peer);
}

}  // namespace
}  // namespace nolm::claude_code
