/*
 * Drives the handling of agent events and agent exits, then checks what each one leaves behind.
 * Most tests build a piped agent, wrap it in an AgentContext and hand payloads to handle(), which
 * runs handle_agent_event to its end before the test looks. Results are read from several places:
 * events emitted to the sink, the session's log, the session store, the pushes and the agent's own
 * turn state and queue. Picture archiving, the continuation time and agent exits are called
 * directly instead. The auto-continue clock and the record of routine runs live outside the
 * fixture, so its constructor sets them up afresh for each test.
 */
#include "engine/agent_events.h"

#include <gtest/gtest.h>

#include "base/time.h"
#include "bots/chat_followups.h"
#include "engine/agent_exit.h"
#include "engine/auto_continue.h"
#include "engine/tool_images.h"
#include "engine/turn_start.h"
#include "lifecycle_support.h"
#include "push/push_event.h"
#include "routines/routine_file.h"
#include "routines/routine_runs.h"
#include "runtime/clock.h"
#include "store/session_queries.h"

namespace nolm::engine {
namespace {

namespace fs = std::filesystem;
using testing::run;

// The eight signature bytes that open a PNG file, then plain text: enough to be taken for a
// picture, though no decoder could draw it.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "picture";

class AgentEventsTest : public testing::EngineTest {
 protected:
  // The members are built before this body runs, so the address of clock_ is already good here
  // although it is declared further down.
  AgentEventsTest() {
    routines::forget_routine_runs_for_tests();
    set_auto_continue_clock(&clock_);
  }
  // The pointer is taken back in the destructor's body, which runs before clock_ is destroyed;
  // otherwise the auto-continue code would be left holding a dead clock.
  ~AgentEventsTest() override { set_auto_continue_clock(nullptr); }

  // Timers armed by the tests wait on it and never fire.
  runtime::ManualClock clock_{std::chrono::system_clock::now()};

  fs::path attachments(const std::string& id) const { return home() / "attachments" / id; }

  // Pass from_loop as false to act as a caller outside the agent's output loop. Every event is
  // built with the same 0, yet the last test finds consecutive seq values, so the numbers are
  // given during handling, not here.
  void handle(const AgentContext& context, records::AgentEventPayload payload,
              bool from_loop = true) {
    auto event = records::new_agent_event(context.session_id, context.harness, 0, std::nullopt,
                                          std::nullopt, std::move(payload));
    run(handle_agent_event(std::move(event), context, sink(), from_loop));
  }

  // The pushes of all sessions come in one list, so a test with two sessions must pick out its own
  // by id.
  std::vector<std::string> pushes_of(const std::string& id) {
    std::vector<std::string> out;
    for (const auto& push : push::pushed_events_for_tests()) {
      if (push.session_id == id) out.push_back(push.payload_type);
    }
    return out;
  }

  std::vector<std::string> logged_types(const std::string& id) {
    std::vector<std::string> out;
    for (const auto& event : logged(id)) out.push_back(testing::payload_type(event));
    return out;
  }
};

TEST_F(AgentEventsTest, ToolImagesAreKeptOnlyWhenTheyArePicturesInTheSessionsFolders) {
  const fs::path work = home() / "work";
  nolm::testing::TempDir elsewhere;
  fs::create_directories(work);
  nolm::testing::write_file(work / "shot.png", kPng);
  nolm::testing::write_file(work / "notes.png", "not a picture at all");
  nolm::testing::write_file(elsewhere.path() / "secret.png", kPng);
  // The link itself lies in the allowed folder but its target does not. It must be refused like
  // the target, so the check has to follow links and not just compare the path's text.
  fs::create_symlink(elsewhere.path() / "secret.png", work / "link.png");

  const std::string png64 = base64_encode(kPng);
  struct Case {
    records::ImageRef image;
    bool archived;
    std::string extension;
  };
  auto url = [](std::string text) {
    return records::ImageRef{.path = std::nullopt, .url = std::move(text), .mime_type = {}};
  };
  auto path = [](const fs::path& file) {
    return records::ImageRef{.path = file.string(), .url = std::nullopt, .mime_type = {}};
  };
  // The order matters: the checks below use index 0 (a data URL) and index 6 (a file) by number. A
  // data URL needs both ";base64" and text that decodes; a file needs picture bytes, whatever its
  // extension says, and a real place inside the given folder.
  const std::vector<Case> cases = {
      {url("data:image/png;base64," + png64), true, ".png"},
      {url("data:image/jpeg;base64," + png64), true, ".jpg"},
      {url("data:image/svg+xml;base64,PHN2Zz4="), true, ".png"},
      {url("data:image/png," + png64), false, ""},
      {url("data:image/png;base64,not*base64"), false, ""},
      {url("https://example.com/a.png"), false, ""},
      {path(work / "shot.png"), true, ".png"},
      {path(work / "notes.png"), false, ""},
      {path(elsewhere.path() / "secret.png"), false, ""},
      {path(work / "link.png"), false, ""},
      {path(work / "missing.png"), false, ""},
  };
  std::vector<records::ImageRef> images;
  for (const auto& c : cases) images.push_back(c.image);
  // The list is changed in place: a kept picture gets a path in the session's attachments and
  // loses its URL.
  run(archive_tool_images("s1", {work}, images));
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    if (!cases[i].archived) {
      // A refused picture stays exactly as it came, its path or URL included; it is neither
      // dropped from the list nor blanked.
      EXPECT_EQ(images[i], cases[i].image);
      continue;
    }
    ASSERT_TRUE(images[i].path);
    EXPECT_FALSE(images[i].url);
    const fs::path kept = *images[i].path;
    EXPECT_EQ(kept.parent_path(), attachments("s1"));
    EXPECT_EQ(kept.extension(), cases[i].extension);
  }
  EXPECT_EQ(nolm::testing::read_file(*images[0].path), kPng);
  EXPECT_EQ(nolm::testing::read_file(*images[6].path), kPng);
  size_t files = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(attachments("s1"))) ++files;
  // Cases 0, 1, 2 and 6 are kept, which makes four. Cases 0 and 6 hold the same bytes with the
  // same extension and still count as two files, so equal content is not merged.
  EXPECT_EQ(files, 4u) << "nothing else, no staged copies";

  // A picture already kept is not copied again.
  std::vector<records::ImageRef> again = {path(*images[6].path)};
  // The kept file lies in the attachments, not in the work folder passed here. Its path must come
  // back unchanged; a second copy under a new name would fail the comparison.
  run(archive_tool_images("s1", {work}, again));
  EXPECT_EQ(again[0].path, images[6].path);
}

TEST_F(AgentEventsTest, AToolImageUrlIsShownButNotLogged) {
  auto piped = testing::piped_agent("s1", testing::LinkKind::Claude);
  AgentContext context = agent_context(piped.agent, home().string());
  records::ToolCallCompleted done;
  done.call_id = "c1";
  // This data URL has no ";base64", so it cannot be archived and is still a URL when the event is
  // shown and logged. That is the case where the two must differ: the sink gets the URL, the log
  // gets the image without it.
  done.result.images = {{.path = std::nullopt,
                         .url = std::string("data:image/png,raw"),
                         .mime_type = std::string("image/png")}};
  handle(context, done);
  auto shown = emitted("agent_event");
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0]["payload"]["result"]["images"][0]["url"], "data:image/png,raw");
  auto log = logged("s1");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_FALSE(std::get<records::ToolCallCompleted>(log[0].payload).result.images[0].url);
}

TEST_F(AgentEventsTest, ContinuationTimeIsAMinuteAfterALaterReset) {
  const auto now = std::chrono::sys_days(std::chrono::year(2026) / 12 / 19) + std::chrono::hours(8);
  struct Case {
    std::string resets_at;
    std::optional<std::string> continue_at;
  };
  // With now at 08:00Z, a reset at exactly 08:00 gives nothing, though a minute later would lie
  // ahead: the reset itself must be later than now. The offset counts in the comparison and is
  // kept in the result: 03:30-05:00 is 08:30Z, so it yields 03:31-05:00. Fractions are dropped and
  // a small z is accepted. The last three have no answer: a minute more would pass the year 9999,
  // the text is no time, and February has no 30th.
  const std::vector<Case> cases = {
      {"2026-12-19T08:00:00Z", std::nullopt},
      {"2026-12-19T07:59:00.500Z", std::nullopt},
      {"2026-12-19T08:10:00Z", "2026-12-19T08:11:00Z"},
      {"2026-12-19T08:10:00.750z", "2026-12-19T08:11:00Z"},
      {"2026-12-19T10:59:30+02:00", "2026-12-19T11:00:30+02:00"},
      {"2026-12-19T03:30:00-05:00", "2026-12-19T03:31:00-05:00"},
      {"9999-12-31T23:59:30Z", std::nullopt},
      {"soon", std::nullopt},
      {"2026-02-30T10:00:00Z", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(continue_at_after(c.resets_at, now), c.continue_at) << c.resets_at;
  }
}

TEST_F(AgentEventsTest, ARateLimitedTurnSchedulesItsContinuationOnce) {
  add_entry("s1");
  auto piped = testing::piped_agent("s1", testing::LinkKind::Claude);
  AgentContext context = agent_context(piped.agent, home().string());
  // Taken from the real time, since a fixed date would one day lie in the past and give no
  // continuation to dereference below.
  const std::string resets =
      format_rfc3339(std::chrono::system_clock::now() + std::chrono::minutes(10));
  const std::string expected = *continue_at_after(resets, std::chrono::system_clock::now());

  // Handed over from outside the loop, nothing of the turn state moves.
  handle(context, records::ToolCallStarted{.call_id = "c"}, false);
  handle(context, records::RateLimited{.resets_at = resets}, false);
  handle(context, records::TurnCompleted{}, false);
  EXPECT_EQ(piped.agent.turn->state.open_tool_calls, 0u);
  EXPECT_TRUE(emitted("session_status").empty());
  EXPECT_FALSE(run(store::find_session("s1")).value()->continue_at);

  // Two limited turns name the same reset. The second must leave the stored time as it is and arm
  // nothing more.
  for (int turn = 0; turn < 2; ++turn) {
    handle(context, records::RateLimited{.resets_at = resets});
    handle(context, records::TurnCompleted{});
  }
  EXPECT_EQ(run(store::find_session("s1")).value()->continue_at, expected);
  // The timer starts beside the handler, so the test waits until one sleeper is on the manual
  // clock before it counts them.
  ASSERT_TRUE(clock_.wait_sleeping(1, std::chrono::seconds(10)));
  EXPECT_EQ(clock_.sleeping(), 1u) << "the same reset arms one timer";
}

// The first agent's session has no entry in the store, so the fallback has nowhere to be saved and
// no change is announced; the second differs only by add_entry.
TEST_F(AgentEventsTest, AModelFallbackIsStoredOnlyForAnIndexedSession) {
  auto orphan = testing::piped_agent("none", testing::LinkKind::Claude);
  handle(agent_context(orphan.agent, home().string()),
         records::Notice{.text = "fell back", .model = std::string("haiku")});
  EXPECT_TRUE(emitted("session_changed").empty());

  add_entry("s1");
  auto piped = testing::piped_agent("s1", testing::LinkKind::Claude);
  handle(agent_context(piped.agent, home().string()),
         records::Notice{.text = "fell back", .model = std::string("haiku")});
  EXPECT_EQ(run(store::find_session("s1")).value()->model, "haiku");
  // The count covers both agents, so one event here also confirms that the session without an
  // entry stayed quiet.
  ASSERT_EQ(emitted("session_changed").size(), 1u);
  EXPECT_EQ(emitted("session_changed")[0]["model"], "haiku");
}

TEST_F(AgentEventsTest, AnFxTurnEndWithQueuedMessagesKeepsTheSessionBusyAndFlushes) {
  auto piped = testing::piped_agent("s1", testing::LinkKind::Fx);
  AgentContext context = agent_context(piped.agent, home().string());
  {
    // The turn has to be running first, as its end is what releases the queue.
    auto& state = piped.agent.turn->state;
    (void)begin_turn(state);
  }
  piped.agent.queue->items.push_back(
      QueuedMessage{.id = "q1", .session_id = "s1", .text = "waiting"});
  handle(context, records::TurnCompleted{});
  // The flush runs beside the output loop: its prompt is the agent's next line.
  auto line = run(piped.output.read_line());
  // Two checks in one: the read succeeded, and it gave a line rather than the end of the output.
  // Only then may the value be dereferenced twice.
  ASSERT_TRUE(line && *line);
  auto prompt = nlohmann::json::parse(**line);
  EXPECT_EQ(prompt["method"], "session/prompt");
  // Looked at only after the prompt was read, because the flush runs concurrently and the queue
  // might still be full before that.
  EXPECT_TRUE(piped.agent.queue->items.empty());
  for (const auto& status : emitted("session_status")) EXPECT_NE(status["status"], "completed");
  EXPECT_EQ(prompt["params"]["prompt"][0]["text"], "waiting");
}

TEST_F(AgentEventsTest, TurnEndFollowUpsTellTheRightPeople) {
  add_entry("plain");
  add_entry("routine");
  auto plain = testing::piped_agent("plain", testing::LinkKind::Claude);
  AgentContext plain_context = agent_context(plain.agent, home().string());
  // A blank final text gives way to the turn's last visible text.
  handle(plain_context, records::AssistantText{.block = std::nullopt, .text = "the answer"});
  bots::register_name_question("plain", "What should I call you?");
  // Spaces, a zero-width space and a left-to-right mark: not empty as a string, but nothing a
  // reader would see.
  handle(plain_context, records::TurnCompleted{.final_text = std::string(" \u200b\u200e ")});
  EXPECT_EQ(pushes_of("plain"), (std::vector<std::string>{"turn_completed"}));
  // The question comes after the turn's end, as an assistant text of its own, and is asked only
  // once the turn has completed.
  EXPECT_EQ(logged_types("plain"),
            (std::vector<std::string>{"assistant_text", "turn_completed", "assistant_text"}));
  EXPECT_EQ(std::get<records::AssistantText>(logged("plain").back().payload).text,
            "What should I call you?");

  // A failed turn drops the question for good.
  bots::register_name_question("plain", "Again?");
  handle(plain_context, records::TurnCompleted{.status = records::TurnStatus::Error});
  handle(plain_context, records::TurnCompleted{});
  // Three events from before plus two turn ends make five. Had the failed turn only put the
  // question off, the second turn would have asked it and made six.
  EXPECT_EQ(logged_types("plain").size(), 5u);

  // A routine's run that found nothing is recorded silent, and nobody hears.
  routines::Routine listed{.id = "run-1",
                           .bot_id = "b",
                           .name = "n",
                           .prompt = "p",
                           .created = "2026-03-01T08:00:00+00:00",
                           .run_session = "routine"};
  nolm::testing::write_file(home() / "routines.json", json::to_pretty_string(std::vector{listed}));
  // The run is known in two places, the file's run_session and this in-flight entry, and both must
  // name the same session and routine for the turn's end to be credited to run-1.
  routines::enter_run_in_flight("routine", "run-1");
  auto routine = testing::piped_agent("routine", testing::LinkKind::Claude);
  AgentContext routine_context = agent_context(routine.agent, home().string());
  handle(routine_context, records::AssistantText{.block = std::nullopt, .text = "Nothing new."});
  handle(routine_context, records::TurnCompleted{});
  EXPECT_TRUE(pushes_of("routine").empty());
  auto stored = run(routines::load_routines());
  ASSERT_TRUE(stored && stored->size() == 1u);
  ASSERT_TRUE((*stored)[0].last_result);
  EXPECT_EQ((*stored)[0].last_result->outcome, "silent");
  // Finishing the run also clears its session in the file, so the routine no longer counts as
  // running there.
  EXPECT_EQ((*stored)[0].run_session, std::nullopt);
}

TEST_F(AgentEventsTest, AQuietBotTurnEndsIdle) {
  const fs::path folder = home() / "bots" / "ada";
  fs::create_directories(folder);
  // The agent's folder below is the same as this bot's path, and that is what ties the session to
  // the bot; the session's id "bot" is not the bot's id "a".
  nolm::testing::write_file(home() / "bots.json",
                            R"([{"id":"a","name":"Ada","path":")" + folder.string() +
                                R"(","created":"2026-01-02T03:04:05+00:00"}])");
  auto piped = testing::piped_agent("bot", testing::LinkKind::Claude);
  AgentContext context = agent_context(piped.agent, folder.string());
  (void)begin_turn(piped.agent.turn->state);
  handle(context, records::TurnCompleted{});
  auto statuses = emitted("session_status");
  // begin_turn only changes the state and shows no status, so the single status comes from the
  // turn's end. With no text in the turn it is "idle", and no push goes out.
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0]["status"], "idle");
  EXPECT_TRUE(pushes_of("bot").empty());
}

// An exit logs its own agent's queue whoever holds the slot; it ends that
// agent's turn only while no newer agent holds the slot, which owns the
// session's turn and status by then.
TEST_F(AgentEventsTest, AnExitEndsItsTurnUnlessANewerAgentHoldsTheSlot) {
  enum class Slot { Newer, Own, Empty };
  struct Case {
    const char* id;
    Slot slot;
  };
  const Case cases[] = {{"newer", Slot::Newer}, {"own", Slot::Own}, {"empty", Slot::Empty}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto exiting = testing::piped_agent(c.id, testing::LinkKind::Claude);
    (void)begin_turn(exiting.agent.turn->state);
    QueuedMessage waiting;
    waiting.id = "q-" + std::string(c.id);
    waiting.session_id = c.id;
    waiting.text = "waiting";
    exiting.agent.queue->items.push_back(waiting);
    // Copies of the handles, taken before the agent may be moved into the slot below;
    // exiting.agent must not be used after that move, yet the exit and the checks still need them.
    auto turn = exiting.agent.turn;
    auto queue = exiting.agent.queue;
    auto next_seq = exiting.agent.next_seq;
    // Declared outside the branch so that the newer agent's pipes stay open during the exit, when
    // only its agent has been moved into the slot.
    std::optional<testing::PipedAgent> newer;
    std::optional<RunningAgent> placed;
    if (c.slot == Slot::Newer) {
      newer.emplace(testing::piped_agent(c.id, testing::LinkKind::Claude));
      placed = std::move(newer->agent);
    } else if (c.slot == Slot::Own) {
      placed = std::move(exiting.agent);
    }
    if (placed) {
      // The lambda captures nothing and takes slot and agent by value: parameters live in the
      // coroutine's frame, while captures would belong to the temporary closure. The slot's lock
      // is held while the agent is placed.
      run([](LiveSession slot, RunningAgent agent) -> boost::asio::awaitable<void> {
        auto guard = co_await slot->lock.lock();
        place_agent(*slot, std::move(agent));
      }(run(live_slot(c.id)), std::move(*placed)));
    }
    // Emitted events pile up over the three cases, so each case compares with the count just
    // before its exit.
    const size_t statuses_before = emitted("session_status").size();
    run(handle_agent_exit(HarnessKind::Kind::ClaudeCode, c.id, next_seq, turn, queue, "gone",
                          sink()));
    std::vector<std::string> shown;
    for (const auto& e : events_of(c.id)) shown.push_back(e["payload"]["type"]);
    const bool ended = c.slot != Slot::Newer;
    // The unsent message first, then the error, in all three cases; the turn's end follows only
    // for "own" and "empty".
    std::vector<std::string> expected{"user_message", "error"};
    if (ended) expected.push_back("turn_completed");
    EXPECT_EQ(shown, expected);
    EXPECT_TRUE(turn->state.exited);
    // With a newer agent in the slot, the old turn is marked exited but keeps running set, since
    // its end was never handled; no status is sent either.
    EXPECT_EQ(turn->state.running, !ended);
    EXPECT_EQ(emitted("session_status").size(), statuses_before + (ended ? 1 : 0));
    if (ended) {
      EXPECT_EQ(events_of(c.id).back()["payload"]["stopReason"], "process_exited");
    }
  }

  // An idle agent's exit shows no turn end.
  auto idle = testing::piped_agent("idle", testing::LinkKind::Claude);
  // No turn was begun and nothing is queued, so not even the error appears.
  run(handle_agent_exit(HarnessKind::Kind::ClaudeCode, "idle", idle.agent.next_seq, idle.agent.turn,
                        idle.agent.queue, "gone", sink()));
  EXPECT_TRUE(events_of("idle").empty());
}

// A queued message that was never sent is shown before it is logged: a log
// that cannot take it still leaves it in the transcript.
TEST_F(AgentEventsTest, AnUnsentQueuedMessageIsShownWhenTheLogCannotTakeIt) {
  auto exiting = testing::piped_agent("nolog", testing::LinkKind::Claude);
  QueuedMessage waiting;
  waiting.id = "q-nolog";
  waiting.session_id = "nolog";
  waiting.text = "waiting";
  exiting.agent.queue->items.push_back(waiting);
  // A folder where the log would be.
  std::filesystem::create_directories(log_of("nolog"));
  run(handle_agent_exit(HarnessKind::Kind::ClaudeCode, "nolog", exiting.agent.next_seq,
                        exiting.agent.turn, exiting.agent.queue, "gone", sink()));
  auto shown = events_of("nolog");
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown[0]["payload"]["type"], "user_message");
  EXPECT_EQ(shown[0]["payload"]["text"], "waiting");
  EXPECT_EQ(shown[0]["payload"]["queued"], true);
}

// An agent's event that its log cannot take is shown all the same, its
// number used, and the next one numbered after it.
TEST_F(AgentEventsTest, AnAgentEventIsShownEvenWhenTheLogCannotTakeIt) {
  auto piped = testing::piped_agent("unlogged", testing::LinkKind::Claude);
  AgentContext context = agent_context(piped.agent, home().string());
  // A folder at the log's path makes each append fail, whatever user runs the test.
  std::filesystem::create_directories(log_of("unlogged"));
  handle(context, records::AssistantText{.block = std::nullopt, .text = "first"});
  handle(context, records::AssistantText{.block = std::nullopt, .text = "second"});
  auto shown = events_of("unlogged");
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0]["payload"]["text"], "first");
  EXPECT_EQ(shown[1]["payload"]["text"], "second");
  // Only the step between the two is checked, not the first number: a failed write must neither
  // give its number back nor skip one.
  EXPECT_EQ(shown[1]["seq"].get<uint64_t>(), shown[0]["seq"].get<uint64_t>() + 1);
}

}  // namespace
}  // namespace nolm::engine
