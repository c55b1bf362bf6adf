/*
 * Drives event recording end to end and compares two views of the result: what the log file holds,
 * read back with logged or read_file, and what the sink sent to the interface, read with emitted.
 * Events enter in two ways. record_agent_event finds the number itself, from a running agent's
 * counter or else from the log, while record_numbered draws it from an EventCounter the caller
 * shares between calls. The tests hold both ways to the same promises: numbers rise, lines stay
 * whole, and remembered secrets are masked before log and interface see them. Several tests
 * damage, remove or block the log file between two calls, so the order of their steps matters.
 */
#include "engine/recording.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>

#include "claude_code/recorded_stream.h"
#include "engine/agent_events.h"
#include "engine/turn_memory.h"
#include "engine_support.h"
#include "store/secret_masking.h"
#include "support/source_paths.h"

namespace nolm::engine {
namespace {

using testing::run;

// The block is left empty, so the text belongs to no streamed block.
records::AgentEventPayload text_payload(std::string text) {
  return records::AssistantText{.block = std::nullopt, .text = std::move(text)};
}

class RecordingTest : public testing::EngineTest {
 protected:
  // Remembered values outlive a single test, so they are dropped here; otherwise a later test's
  // plain text could come out masked.
  ~RecordingTest() override { store::forget_secret_values_for_tests(); }
};

// With no running agent, an empty log starts the numbers at 0 and every further event takes the
// highest number known plus one.
TEST_F(RecordingTest, WithoutAnAgentNumbersFollowTheLog) {
  auto first = run(record_agent_event("s1", HarnessKind::Kind::Codex, text_payload("a"), sink()));
  auto second = run(record_agent_event("s1", HarnessKind::Kind::Codex, text_payload("b"), sink()));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->seq, 0u);
  EXPECT_EQ(second->seq, 1u);

  // The highest number need not stand on the last line.
  auto seven = records::new_agent_event("s2", HarnessKind::Kind::Codex, 7, std::nullopt,
                                        std::nullopt, text_payload("x"));
  auto three = seven;
  three.seq = 3;
  // The stream is a temporary that closes at the end of the statement, so both lines are on disk
  // before the next call reads the log.
  std::ofstream(log_of("s2")) << records::write_agent_event(seven) << "\n"
                              << records::write_agent_event(three) << "\n";
  auto next = run(record_agent_event("s2", HarnessKind::Kind::Codex, text_payload("c"), sink()));
  ASSERT_TRUE(next);
  // The log holds 7 and then 3, so the next number is 7 + 1 = 8. Counting on from the last line
  // would give 4 and later repeat 7.
  EXPECT_EQ(next->seq, 8u);
  auto shown = emitted("agent_event");
  // The three are "a", "b" and "c"; the two lines written straight into the file never passed
  // through the sink.
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_TRUE(shown[2]["turnId"].is_null());
  EXPECT_TRUE(shown[2]["subagent"].is_null());

  // Lines another process added since are counted too.
  auto later = seven;
  later.seq = 20;
  std::ofstream(log_of("s2"), std::ios::app) << records::write_agent_event(later) << "\n";
  auto after = run(record_agent_event("s2", HarnessKind::Kind::Codex, text_payload("d"), sink()));
  ASSERT_TRUE(after);
  // The last number recorded here was 8, so counting on from memory would give 9. The line with 20
  // that was appended behind its back makes it 21.
  EXPECT_EQ(after->seq, 21u);
}

// A log that cannot be read gives no number: the event is not recorded, and
// its reaction does not become the agent's latest one.
TEST_F(RecordingTest, AnEventWithNoNumberLeavesNoReaction) {
  // A directory stands where the log file should be, which makes reading it fail rather than find
  // an empty log.
  std::filesystem::create_directories(log_of("unread"));
  records::AgentEventPayload reaction =
      records::Reaction{.message_id = "m1", .emoji = "\xf0\x9f\x91\x8d", .by_user = false};
  auto failed = run(record_agent_event("unread", HarnessKind::Kind::Codex, reaction, sink()));
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("could not read session file"), std::string::npos)
      << failed.error();
  // The number is needed before anything is shown, so this failure reaches neither the log nor the
  // interface. A failed append, tested further down, does show its event.
  EXPECT_TRUE(emitted("agent_event").empty());
  // A text made of the same emoji as the reaction is the probe: it is not suppressed, because the
  // failed reaction was never remembered.
  records::AgentEventPayload same_text = text_payload("\xf0\x9f\x91\x8d");
  EXPECT_FALSE(is_suppressed_event("unread", same_text));
}

// A running agent keeps its log open: a log removed or replaced meanwhile
// (torn last line included) must still get every later line, whole.
TEST_F(RecordingTest, OpenLogFollowsAReplacedFile) {
  // The one counter is shared by all calls of the lambda, as a running agent's would be; the 0
  // given to new_agent_event is replaced by the counter's number.
  auto counter = std::make_shared<EventCounter>(0);
  auto record = [&](std::string text) {
    auto event = records::new_agent_event("s1", HarnessKind::Kind::Codex, 0, std::nullopt,
                                          std::nullopt, text_payload(std::move(text)));
    return run(record_numbered(counter, std::move(event), sink()));
  };
  ASSERT_TRUE(record("a"));
  ASSERT_TRUE(record("b"));
  EXPECT_EQ(logged("s1").size(), 2u);

  // On Linux a removed file lives on for whoever holds it open, so writing on through the old
  // handle would succeed and the line would be lost.
  std::filesystem::remove(log_of("s1"));
  ASSERT_TRUE(record("c"));
  auto after_removal = logged("s1");
  ASSERT_EQ(after_removal.size(), 1u);
  // The new file holds "c" alone, yet its number is 2: it comes from the counter, after 0 and 1,
  // and does not restart with the file.
  EXPECT_EQ(after_removal[0].seq, 2u);

  auto kept = nolm::testing::read_file(log_of("s1"));
  std::filesystem::remove(log_of("s1"));
  // The replacement keeps the line of "c" and ends in a fragment without a newline, as a write
  // broken off halfway would leave it.
  std::ofstream(log_of("s1")) << kept << "{\"id\":\"torn";
  ASSERT_TRUE(record("d"));
  auto text = nolm::testing::read_file(log_of("s1"));
  // A newline goes in before the new event, so the fragment spoils its own line only and "d" can
  // still be parsed.
  EXPECT_NE(text.find("torn\n{"), std::string::npos) << text;
  EXPECT_EQ(text.back(), '\n');
}

TEST_F(RecordingTest, RunningAgentGivesItsHarnessAndCounter) {
  // The last argument is the number the agent's counter starts at, so the two events below get 5
  // and 6 although the log is empty.
  auto piped = testing::piped_agent("s1", testing::LinkKind::Claude, 5);
  {
    // The inner block ends the slot's life before the recording calls look up the same session.
    auto slot = run(live_slot("s1"));
    slot->agent = std::move(piped.agent);
  }
  auto event = run(record_agent_event("s1", HarnessKind::Kind::Pi, text_payload("a"), sink()));
  ASSERT_TRUE(event);
  EXPECT_EQ(event->seq, 5u);
  // The caller passed Pi, but the harness of the running agent wins over the argument.
  EXPECT_EQ(event->harness, HarnessKind::Kind::ClaudeCode);
  ASSERT_TRUE(run(post_agent_event("s1", HarnessKind::Kind::Pi, text_payload("b"), sink())));
  // Posting leaves a mark for the session, and taking the mark clears it, so the second take finds
  // nothing.
  EXPECT_TRUE(take_posted_session("s1"));
  EXPECT_FALSE(take_posted_session("s1"));
  EXPECT_EQ(logged("s1").back().seq, 6u);
}

// A last line torn by another writer while the agent runs (same file) is
// ended before the next event, by the agent's own events and by events
// added from outside alike.
TEST_F(RecordingTest, ALineTornWhileTheAgentRunsIsEndedBeforeTheNextEvent) {
  auto piped = testing::piped_agent("s1", testing::LinkKind::Claude, 0);
  // The counter is copied out before the agent is moved into its slot. Both cases below then draw
  // from the same numbers.
  SharedCounter counter = piped.agent.next_seq;
  {
    auto slot = run(live_slot("s1"));
    slot->agent = std::move(piped.agent);
  }
  // One way of recording, wrapped so that the loop can run the same tear against each.
  struct Case {
    const char* name;
    std::function<bool()> record;
  };
  std::vector<Case> cases = {
      {"added from outside",
       [&] {
         return run(record_agent_event("s1", HarnessKind::Kind::Pi, text_payload("x"), sink()))
             .has_value();
       }},
      {"the agent's own",
       [&] {
         auto event = records::new_agent_event("s1", HarnessKind::Kind::ClaudeCode, 0, std::nullopt,
                                               std::nullopt, text_payload("y"));
         return run(record_numbered(counter, std::move(event), sink())).has_value();
       }},
  };
  for (const auto& c : cases) {
    // This first event makes sure the log is in use before the tear, so the second call meets a
    // torn line in a file already being written.
    ASSERT_TRUE(c.record()) << c.name;
    std::ofstream(log_of("s1"), std::ios::app) << "{\"id\":\"torn";
    ASSERT_TRUE(c.record()) << c.name;
    auto text = nolm::testing::read_file(log_of("s1"));
    // "torn{" would be the next event glued to the fragment. The file still holds the first case's
    // fragment when the second case runs, so the search covers both.
    EXPECT_EQ(text.find("torn{"), std::string::npos) << c.name << ": " << text;
    EXPECT_EQ(text.back(), '\n') << c.name;
  }
}

TEST_F(RecordingTest, SecretsAreMaskedBeforeAnyInterfaceSeesThem) {
  store::remember_secret_value("hunter2-secret");
  ASSERT_TRUE(run(record_agent_event("s1", HarnessKind::Kind::ClaudeCode,
                                     text_payload("key is hunter2-secret"), sink())));
  auto counter = std::make_shared<EventCounter>(0);
  // The error takes another route than the text above, with its own counter, and must be masked as
  // well.
  run(post_session_error(HarnessKind::Kind::ClaudeCode, "s1", "failed with hunter2-secret", counter,
                         sink()));
  // The search runs over the whole dumped event, so the value may not hide in some other field
  // either.
  for (const auto& e : emitted("agent_event")) {
    EXPECT_EQ(e.dump().find("hunter2-secret"), std::string::npos) << e.dump();
  }
  EXPECT_EQ(nolm::testing::read_file(log_of("s1")).find("hunter2-secret"), std::string::npos);
}

// The interfaces put a block's streamed pieces together: a value split
// between two pieces must not appear in what they put together.
TEST_F(RecordingTest, AValueSplitBetweenStreamedPiecesIsMaskedInWhatTheInterfacesSee) {
  // One value begins the other, so on seeing "hunter2" the masking cannot yet tell which of the
  // two it has; what follows decides.
  store::remember_secret_value("hunter2-secret");
  store::remember_secret_value("hunter2");  // begins the longer one
  const records::BlockRef text_block{"m1", 0};
  const records::BlockRef tool_block{"m1", 1};
  auto counter = std::make_shared<EventCounter>(0);
  auto record = [&](records::DeltaEvent delta) {
    auto event = records::new_agent_event("s1", HarnessKind::Kind::ClaudeCode, 0, std::nullopt,
                                          std::nullopt, records::Delta{std::move(delta)});
    ASSERT_TRUE(run(record_numbered(counter, std::move(event), sink())));
  };
  record(records::BlockStart{text_block, records::block_type::Text{}});
  // Joined, the pieces read "the key is hunter2-secret and hunter2-". The first value spans three
  // pieces, and the closing "hunter2-" could still grow into the longer value until the block
  // stops.
  for (const char* piece : {"the key is hun", "ter2-sec", "ret and hunter", "2-"}) {
    record(records::TextDelta{text_block, piece});
  }
  record(records::BlockStop{text_block});
  record(records::BlockStart{tool_block, records::block_type::ToolUse{"t1", "Bash"}});
  // A tool's input streams as pieces of JSON and is split in the same way, here after "hunte".
  for (const char* piece : {R"({"command":"echo hunte)", R"(r2-secret"})"}) {
    record(records::InputDelta{tool_block, piece});
  }
  record(records::BlockStop{tool_block});

  std::string text, input;
  uint64_t seq = 0;
  // The first number may be 0, which is not greater than the starting value of seq, so the first
  // event is exempt from the comparison.
  bool first = true;
  for (const auto& shown : emitted("agent_event")) {
    const auto& payload = shown["payload"];
    if (!first) {
      // Numbers must rise strictly in the order shown, but gaps between them are allowed.
      EXPECT_GT(shown["seq"].get<uint64_t>(), seq);
    }
    seq = shown["seq"];
    first = false;
    if (payload["delta"] == "text_delta") text += payload["text"].get<std::string>();
    if (payload["delta"] == "input_delta") input += payload["partialJson"].get<std::string>();
  }
  const std::string mask(store::kSecretMask);
  // The stop settles the open end: the shorter value "hunter2" is masked and the "-" after it
  // stays as plain text.
  EXPECT_EQ(text, "the key is " + mask + " and " + mask + "-");
  EXPECT_EQ(input, R"({"command":"echo )" + mask + R"("})");
}

// A turn cut with its agent gone (the server's stop, the agent's exit) never
// gets the whole text of what streamed: the text shown is recorded instead,
// once, and only where no whole text came.
TEST_F(RecordingTest, WhatStreamedWithoutItsWholeTextIsRecordedWhenTheTurnIsCut) {
  using records::BlockRef;
  const BlockRef text{"m1", 0};
  const BlockRef thinking{"m1", 1};
  const BlockRef tool{"m1", 2};
  const BlockRef other{"m2", 0};
  // Events carrying this subagent share the block reference of the turn's own text, so only the
  // subagent field tells them apart.
  const records::Subagent helper{.id = "task-1"};
  using Step = std::pair<std::optional<records::Subagent>, records::AgentEventPayload>;
  auto delta = [](records::DeltaEvent d) { return records::AgentEventPayload(records::Delta{d}); };
  auto whole = [](std::optional<BlockRef> block, std::string said) {
    return records::AgentEventPayload(records::AssistantText{block, std::move(said)});
  };
  // A case lists the events that stream in and the lines the cut must then add; an empty list
  // means that nothing is left over to record.
  struct Case {
    const char* name;
    std::vector<Step> steps;
    // What the cut records, as "type:text" in order.
    std::vector<std::string> recorded;
  };
  // Pieces of one block join into one event: "Half of " and "a reply" become "Half of a reply".
  // Blocks come out in the order they appeared, whether or not they were stopped. A whole text
  // settles its own block, or what streamed when it names none, and the end of the turn clears the
  // rest.
  const std::vector<Case> cases{
      {"text in pieces, stopped or not",
       {{std::nullopt, delta(records::BlockStart{text, records::block_type::Text{}})},
        {std::nullopt, delta(records::TextDelta{text, "Half of "})},
        {std::nullopt, delta(records::TextDelta{text, "a reply"})},
        {std::nullopt, delta(records::BlockStop{text})},
        {std::nullopt, delta(records::BlockStart{other, records::block_type::Text{}})},
        {std::nullopt, delta(records::TextDelta{other, "and more"})}},
       {"assistant_text:Half of a reply", "assistant_text:and more"}},
      {"reasoning stays reasoning; a tool's input is not text",
       {{std::nullopt, delta(records::BlockStart{thinking, records::block_type::Thinking{}})},
        {std::nullopt, delta(records::TextDelta{thinking, "pondering"})},
        {std::nullopt, delta(records::BlockStart{tool, records::block_type::ToolUse{"t", "Bash"}})},
        {std::nullopt, delta(records::InputDelta{tool, R"({"command":)"})}},
       {"reasoning:pondering"}},
      {"a piece whose start this server never saw",
       {{std::nullopt, delta(records::TextDelta{text, "late"})}},
       {"assistant_text:late"}},
      {"a block sent whole is not recorded again",
       {{std::nullopt, delta(records::BlockStart{text, records::block_type::Text{}})},
        {std::nullopt, delta(records::TextDelta{text, "done"})},
        {std::nullopt, whole(text, "done")},
        {std::nullopt, delta(records::BlockStart{other, records::block_type::Text{}})},
        {std::nullopt, delta(records::TextDelta{other, "cut"})}},
       {"assistant_text:cut"}},
      {"a whole text naming no block stands for what streamed",
       {{std::nullopt, delta(records::TextDelta{text, "done"})}, {std::nullopt, whole({}, "done")}},
       {}},
      {"a finished turn forgets its blocks",
       {{std::nullopt, delta(records::TextDelta{text, "done"})},
        {std::nullopt, records::TurnCompleted{}}},
       {}},
      {"a subagent's blocks are not the turn's",
       {{helper, delta(records::TextDelta{text, "inner"})}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's index in the vector makes the session id, "cut-0" to "cut-6", so that no streamed
    // state or log passes from one case to the next.
    const std::string id = std::string("cut-") + std::to_string(&c - cases.data());
    auto counter = std::make_shared<EventCounter>(0);
    for (const auto& [subagent, payload] : c.steps) {
      auto event = records::new_agent_event(id, HarnessKind::Kind::ClaudeCode, 0, std::nullopt,
                                            subagent, payload);
      ASSERT_TRUE(run(record_numbered(counter, std::move(event), sink())));
    }
    // Whole texts and the turn's end may already be in the log before the cut. Their lines are
    // counted here and skipped below, and a log that does not exist yet counts as 0.
    const std::size_t before = std::filesystem::exists(log_of(id)) ? logged(id).size() : 0;
    run(record_cut_streams(counter, id, HarnessKind::Kind::ClaudeCode, sink()));
    // The second cut must add nothing. The lines of both calls are compared together, so a
    // repeated text would show up twice.
    run(record_cut_streams(counter, id, HarnessKind::Kind::ClaudeCode, sink()));
    std::vector<std::string> got;
    if (std::filesystem::exists(log_of(id))) {
      auto lines = logged(id);
      for (std::size_t i = before; i < lines.size(); ++i) {
        const auto value = records::agent_event_to_value(lines[i]);
        got.push_back(value["payload"]["type"].get<std::string>() + ":" +
                      value["payload"]["text"].get<std::string>());
      }
    }
    EXPECT_EQ(got, c.recorded);
  }
}

TEST_F(RecordingTest, AnEventTheLogCannotTakeIsShownAndItsFailureAnswered) {
  // This event makes the log and takes number 0, which the number of "c" below builds on.
  ASSERT_TRUE(
      run(record_agent_event("s1", HarnessKind::Kind::ClaudeCode, text_payload("a"), sink())));
  std::filesystem::remove(log_of("s1"));
  // A log that reads (no number in it) but takes no line, even for root.
  std::filesystem::create_symlink("/proc/version", log_of("s1"));
  auto failed =
      run(record_agent_event("s1", HarnessKind::Kind::ClaudeCode, text_payload("b"), sink()));
  EXPECT_FALSE(failed);
  // Here the number was found and only the append failed, so "b" is shown although the caller gets
  // an error.
  ASSERT_EQ(emitted("agent_event").size(), 2u);
  EXPECT_EQ(emitted("agent_event")[1]["payload"]["text"], "b");
  // Without an agent the number follows the log, which did not take "b".
  std::filesystem::remove(log_of("s1"));
  auto again =
      run(record_agent_event("s1", HarnessKind::Kind::ClaudeCode, text_payload("c"), sink()));
  ASSERT_TRUE(again);
  // The file that held "a" is gone, so the file alone would give 0; and if "a" and "b" had each
  // used up a number, this would be 2.
  EXPECT_EQ(again->seq, 1u);

  // With a running agent the number stays used.
  std::filesystem::create_directories(log_of("s2"));
  auto piped = testing::piped_agent("s2", testing::LinkKind::Claude);
  auto counter = piped.agent.next_seq;
  {
    auto slot = run(live_slot("s2"));
    slot->agent = std::move(piped.agent);
  }
  EXPECT_FALSE(run(record_agent_event("s2", HarnessKind::Kind::Codex, text_payload("b"), sink())));
  // The counter moved from 0 to 1 although the line was not written: a number that has been shown
  // must not be given to another event.
  EXPECT_EQ(counter->next.load(), 1u);

  // An error from the process is shown all the same, and its number stays used.
  auto errors = std::make_shared<EventCounter>(0);
  run(post_session_error(HarnessKind::Kind::ClaudeCode, "s1", "x", errors, sink()));
  EXPECT_EQ(errors->next.load(), 1u);
  auto shown = emitted("agent_event");
  // The five are "a", "b" and "c" of "s1", the "b" of "s2" and the error "x", in that order.
  ASSERT_EQ(shown.size(), 5u);
  EXPECT_EQ(shown[3]["harness"], "claude_code");
  // The error is numbered from the counter passed in, which started at 0, and not from the log of
  // "s1", which had reached 1.
  EXPECT_EQ(shown[4]["seq"], 0u);
  EXPECT_EQ(shown[4]["payload"]["message"], "x");
}

TEST_F(RecordingTest, ShownOnlyKindsLeaveGapsInTheLog) {
  auto piped = testing::piped_agent("s1", testing::LinkKind::Claude);
  AgentContext context = agent_context(piped.agent, home().string());
  std::vector<records::AgentEventPayload> payloads = {
      text_payload("a"), records::UsageUpdate{},         records::RepoChanged{},
      text_payload("b"), records::ModelRequestStarted{}, records::TurnCompleted{}};
  for (auto& payload : payloads) {
    // The 99 is a dummy: the context's counter overwrites it, which the numbers 0 to 5 below
    // prove.
    auto event = records::new_agent_event("s1", HarnessKind::Kind::ClaudeCode, 99, std::nullopt,
                                          std::nullopt, std::move(payload));
    run(handle_agent_event(std::move(event), context, sink(), true));
  }
  auto shown = emitted("agent_event");
  ASSERT_EQ(shown.size(), 6u);
  for (size_t i = 0; i < shown.size(); ++i) EXPECT_EQ(shown[i]["seq"], i);
  std::vector<uint64_t> seqs;
  for (const auto& e : logged("s1")) seqs.push_back(e.seq);
  // UsageUpdate, RepoChanged and ModelRequestStarted took 1, 2 and 4 and were shown but not
  // logged, so a reader of the log must accept gaps.
  EXPECT_EQ(seqs, (std::vector<uint64_t>{0, 3, 5}));
  auto statuses = emitted("session_status");
  // Of the six events, the completed turn alone changes the session's status.
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0]["status"], "completed");
}

TEST_F(RecordingTest, ErrorEventsTakeConsecutiveNumbers) {
  // Starting at 3 shows that both kinds of error and the ordinary event draw from the same
  // counter, giving 3, 4 and 5 without a gap.
  auto counter = std::make_shared<EventCounter>(3);
  run(report_unsent_message(HarnessKind::Kind::ClaudeCode, "s1", "T", counter, sink()));
  run(post_session_error(HarnessKind::Kind::ClaudeCode, "s1", "second", counter, sink()));
  auto next = records::new_agent_event("s1", HarnessKind::Kind::ClaudeCode, 0, std::nullopt,
                                       std::nullopt, text_payload("after"));
  ASSERT_TRUE(run(record_numbered(counter, std::move(next), sink())));
  auto log = logged("s1");
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].seq, 3u);
  EXPECT_EQ(log[1].seq, 4u);
  EXPECT_EQ(log[2].seq, 5u);
  auto shown = emitted("agent_event");
  // The whole payload is compared, so a field added to or dropped from the error fails here as
  // well.
  EXPECT_EQ(shown[0]["payload"], nlohmann::json::parse(
                                     R"({"type":"error","source":"process",
                                        "message":"This message could not be sent: T",
                                        "fatal":false})"));
}

// A session deleted while its agent still reports: the error reaches the
// interface, but no log is made anew for it.
TEST_F(RecordingTest, ADeletedSessionsErrorIsShownWithoutALog) {
  auto counter = std::make_shared<EventCounter>(2);
  // The closed flag is what marks the session as deleted. The event still takes number 2 and is
  // shown, but the log is left alone.
  counter->closed.store(true);
  run(report_unsent_message(HarnessKind::Kind::Codex, "gone", "T", counter, sink()));
  auto shown = emitted("agent_event");
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0]["seq"], 2u);
  EXPECT_EQ(shown[0]["payload"]["message"], "This message could not be sent: T");
  EXPECT_FALSE(std::filesystem::exists(log_of("gone")));
}

// The log of a recorded stream, byte for byte, as recording wrote it before
// its per-event costs were cut: remembered values in plain text, escaped
// inside a string, split between streamed pieces, and only in the session's
// id (which is not masked). Each line's id and time are checked for their
// form and then stand as placeholders. NOLM_WRITE_RECORDED_LOGS=1 writes the
// files anew.
TEST_F(RecordingTest, ARecordedStreamLogsTheSameBytes) {
  // The values must be remembered before the stream is replayed, since masking happens while each
  // event is recorded.
  for (const char* value : {"fake model", "\"Blue\".", "recorded-log", "File created"}) {
    store::remember_secret_value(value);
  }
  // The id must have the form of a version 7 UUID and the time must be UTC with milliseconds. The
  // one group captures the session, harness and number, which are kept for the comparison.
  const std::regex head(
      R"re(^\{"id":"[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}",)re"
      R"re(("sessionId":"[^"]*","harness":"[^"]*","seq":\d+,))re"
      R"re("ts":"\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z")re");
  for (const std::string name : {"session", "tasks"}) {
    const std::string session = "s-recorded-log-" + name;
    auto counter = std::make_shared<EventCounter>(0);
    for (auto& event : claude_code::testing::map_recorded(name + ".jsonl")) {
      // The new session id contains "recorded-log", one of the remembered values, which puts the
      // unmasked id to the test.
      event.session_id = session;
      ASSERT_TRUE(run(record_numbered(counter, std::move(event), sink()))) << name;
    }
    std::istringstream in(nolm::testing::read_file(log_of(session)));
    std::string text;
    for (std::string line; std::getline(in, line);) {
      std::smatch found;
      ASSERT_TRUE(std::regex_search(line, found, head)) << line.substr(0, 200);
      // The line is rebuilt around the captured group, and the newline that getline removed is put
      // back, so the rest is compared byte for byte.
      text += "{\"id\":\"ID\"," + found[1].str() + "\"ts\":\"TS\"" + found.suffix().str() + "\n";
    }
    const std::string file =
        std::string(NOLM_SOURCE_DIR) + "/tests/engine/recorded_logs/" + name + ".jsonl";
    // The temporary stream closes at the end of this statement, so the comparison below already
    // reads the new file.
    if (std::getenv("NOLM_WRITE_RECORDED_LOGS")) std::ofstream(file, std::ios::binary) << text;
    EXPECT_EQ(text, nolm::testing::read_file(file)) << name;
    // These two checks do not depend on the stored file, so they still test something when it has
    // just been rewritten.
    EXPECT_EQ(text.find("fake model"), std::string::npos);
    EXPECT_NE(text.find("recorded-log"), std::string::npos);
  }
}

}  // namespace
}  // namespace nolm::engine
