// Sessions running the real OpenCode (tests/peers/agents) as an agent-protocol
// agent through the session engine, offline against the scripted fake Chat
// Completions API on 127.0.0.1: turns with their cards, rejections, written
// files, interrupts, in-place switches, resume and fork, and the title.

#include "engine/opencode_session.h"

#include <gtest/gtest.h>

#include <thread>

#include "engine/agent_start.h"
#include "engine/interrupt.h"
#include "engine/message_delivery.h"
#include "engine/permission_answers.h"
#include "engine/send_message.h"
#include "engine_support.h"
#include "harness/binpath.h"
#include "harness/harness.h"
#include "harness/opencode/models.h"
#include "opencode/opencode_peer.h"
#include "store/session_queries.h"

namespace nolm::engine {
namespace {

using nlohmann::json;
using testing::eventually;
using testing::run;
namespace fs = std::filesystem;

// The fake model's answers. WORK is a placeholder that fixed_script replaces, and it finds the
// entry by position, so WRITE has to stay second. SLOW comes in delayed pieces, which gives the
// tests time to interrupt its turn or to send another message while it runs.
json script() {
  return json::parse(R"([
    {"match":"RUN","tool_use":{"name":"bash","input":{"command":"echo from-oc > oc.txt","description":"write a file"}},
     "usage":{"input_tokens":40,"output_tokens":5}},
    {"match":"WRITE","tool_use":{"name":"write","input":{"filePath":"WORK/written.txt","content":"via-write"}}},
    {"match":"[tool_result]","text":"DONE: the tool ran.","usage":{"input_tokens":60,"output_tokens":7}},
    {"match":"SLOW","text":"a slow answer","chunks":["a ","slow ","answer"],"delay_ms":2500},
    {"match":"NEXT","text":"next works"},
    {"title":true,"text":"Fake session title"}
  ])");
}

// Runs OpenCode against the scripted model in a home of its own. The helpers open a session, put
// its agent into the live slot and begin turns there; the tests then follow the events the engine
// emits.
class OpenCodeSessionTest : public testing::EngineTest {
 protected:
  // fixed_script runs before peer_ and started_ exist, so it may use only the base class, which is
  // complete by then.
  OpenCodeSessionTest() : peer_(home() / "peer", fixed_script()) {}

  json fixed_script() {
    auto s = script();
    // The path is built from home() because peer_ is not there yet. It must name the same folder
    // as peer_.work(), where the tests look for the file.
    s[1]["tool_use"]["input"]["filePath"] = (home() / "peer/work/written.txt").string();
    return s;
  }

  ~OpenCodeSessionTest() override {
    // This body runs before the members are destroyed, so the agents are closed while peer_ still
    // serves them. A session that stop has already emptied gives no agent and is skipped, which
    // also makes repeated ids harmless.
    for (const auto& id : started_) {
      if (auto agent = run(take_agent(id))) (void)run(close_agent(std::move(*agent)));
    }
    // The model cache is reached through a global function and one test fills it, so it is emptied
    // for the tests that follow.
    harness::opencode_models_cache().clear_models_cache();
  }

  static Model model(const std::string& id = "fake/fake-model") {
    Model m;
    m.id = id;
    m.arg = id;
    m.provider = "fake";
    return m;
  }

  // Starts an agent and puts it into the session's slot. With fresh set a new OpenCode session is
  // opened; without it the stored one is resumed, or forked when fork_from names a session. A
  // failed start changes neither the slot nor started_.
  Result<> start(const std::string& id, records::ApprovalPolicy mode, bool fresh = true,
                 std::optional<std::string> fork_from = std::nullopt,
                 std::optional<records::Effort> effort = std::nullopt) {
    AgentStart start;
    start.harness = HarnessKind::Kind::OpenCode;
    start.session_id = id;
    start.cwd = peer_.work().string();
    start.folder = peer_.work().string();
    start.sink = &sink();
    start.model = model();
    start.fresh = fresh;
    start.fork_from = std::move(fork_from);
    start.permission_mode = mode;
    start.effort = effort;
    auto agent = run(start_agent(std::move(start)));
    if (!agent) return std::unexpected(agent.error());
    started_.push_back(id);
    auto slot = run(live_slot(id));
    // The slot and the agent are passed as parameters, which the coroutine keeps in its own frame;
    // captures would live in the lambda object instead.
    run([](LiveSession slot, RunningAgent agent) -> boost::asio::awaitable<void> {
      auto guard = co_await slot->lock.lock();
      slot->agent = std::move(agent);
    }(slot, std::move(*agent)));
    return {};
  }

  // Closes the agent but leaves the slot and the stored entry, so the same session can be started
  // again. The assertions end only this helper, not the test that calls it.
  void stop(const std::string& id) {
    auto agent = run(take_agent(id));
    ASSERT_TRUE(agent);
    ASSERT_TRUE(run(close_agent(std::move(*agent))));
  }

  // Answers when the turn has begun, not when it has ended, so callers wait for turn_completed
  // themselves.
  Result<> turn(const std::string& id, std::string text) {
    auto slot = run(live_slot(id));
    return run([](LiveSession slot, std::string text,
                  events::EventSink* sink) -> boost::asio::awaitable<Result<>> {
      auto guard = co_await slot->lock.lock();
      // Reading an empty optional would be undefined, so a session without an agent gets an error
      // instead.
      if (!slot->agent) co_return std::unexpected(std::string("no agent"));
      TurnMessage message;
      message.text = std::move(text);
      co_return co_await begin_agent_turn(*slot->agent, std::move(message), *sink);
    }(slot, std::move(text), &sink()));
  }

  // Runs `body` on the session's running agent under its slot.
  using AgentStep = std::function<boost::asio::awaitable<Result<>>(RunningAgent&)>;
  Result<> with_agent(const std::string& id, AgentStep body) {
    auto slot = run(live_slot(id));
    return run([](LiveSession slot, AgentStep body) -> boost::asio::awaitable<Result<>> {
      auto guard = co_await slot->lock.lock();
      if (!slot->agent) co_return std::unexpected(std::string("no agent"));
      // The step is awaited while the guard is held, and as a parameter of this coroutine it stays
      // alive until it has finished.
      co_return co_await body(*slot->agent);
    }(slot, std::move(body)));
  }

  // What a session showed, the model calls made, and OpenCode's own log:
  // the story of a turn that did not end.
  std::string story(const std::string& id) {
    std::string out = "events:";
    for (const auto& e : events_of(id)) out += " " + kind(e);
    out += "\nmodel calls: " + std::to_string(peer_.model().requests().size()) + "\n";
    // With an error code a missing log folder gives an empty listing instead of an exception, so
    // the story still tells the events.
    std::error_code ec;
    for (const auto& file :
         fs::directory_iterator(home() / "peer/oc-home/.local/share/opencode/log", ec)) {
      // Only the last 6000 characters of a log are shown: one of 6500 starts at 500, a shorter one
      // at 0. The size is compared first because the unsigned subtraction would wrap around.
      const std::string text = nolm::testing::read_file(file.path());
      out += file.path().filename().string() + ":\n" +
             text.substr(text.size() > 6000 ? text.size() - 6000 : 0) + "\n";
    }
    return out;
  }

  opencode::testing::OpenCodePeer peer_;
  std::vector<std::string> started_;
};

// A start's failure names its cause (OpenCode's own text, or which request
// timed out).
::testing::AssertionResult ok(const Result<>& done) {
  if (done) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << done.error();
}

using Kinds = std::vector<std::string>;

TEST_F(OpenCodeSessionTest, AManualTurnAsksAllowsTheCommandAndEndsWithItsUsage) {
  // The session has to be in the store before the start, which writes OpenCode's session id into
  // its entry.
  add_entry("o1");
  ASSERT_TRUE(ok(start("o1", records::ApprovalPolicy::Manual)));
  auto entry = run(store::find_session("o1"));
  // Three things can be missing here: the query's result, the entry and its thread id. Each is
  // tested before the next one is read.
  ASSERT_TRUE(entry && *entry && (*entry)->thread_id);
  EXPECT_TRUE((*entry)->thread_id->starts_with("ses_"));

  ASSERT_TRUE(turn("o1", "RUN: echo"));
  auto card = wait_for("o1", "permission_requested");
  ASSERT_TRUE(card);
  const auto& asked = (*card)["payload"];
  EXPECT_EQ(asked["toolName"], "shell");
  EXPECT_EQ(asked["input"]["command"], "echo from-oc > oc.txt");
  json options = json::array();
  // Reducing each option to id, label and kind lets one comparison check the content and the order
  // of the buttons.
  for (const auto& o : asked["options"]) options.push_back({o["id"], o["label"], o["kind"]});
  EXPECT_EQ(options, json::parse(R"([["opencode-once","Allow once","once"],
      ["opencode-always","Always allow","always_rule"],["opencode-reject","Reject","deny"]])"));
  // The command must not run while its card is unanswered; the file appears only after the answer
  // below.
  EXPECT_FALSE(fs::exists(peer_.work() / "oc.txt"));

  ASSERT_TRUE(run(respond_permission("o1", asked["requestId"], "opencode-once", sink())));
  auto done = wait_for("o1", "turn_completed");
  ASSERT_TRUE(done);
  EXPECT_EQ(nolm::testing::read_file(peer_.work() / "oc.txt"), "from-oc\n");

  Kinds kinds;
  for (const auto& e : events_of("o1")) {
    // Neighbouring text deltas are folded into one, so the list does not depend on how many pieces
    // the answer came in.
    if (!kinds.empty() && kinds.back() == kind(e) && kind(e) == "delta:text_delta") continue;
    kinds.push_back(kind(e));
  }
  // Gives the position of the first event of a kind, or the size of the list when there is none.
  auto at = [&](const std::string& k) { return std::ranges::find(kinds, k) - kinds.begin(); };
  for (const char* k : {"turn_started", "model_request_started", "tool_call_started",
                        "tool_call_completed", "delta:block_start", "delta:text_delta",
                        "delta:block_stop", "assistant_text", "turn_completed"}) {
    // A missing kind would pass as the later side of the comparisons below, since its position is
    // the list's size. That is why presence is checked first.
    EXPECT_LT(at(k), static_cast<long>(kinds.size())) << k;
  }
  EXPECT_LT(at("turn_started"), at("model_request_started"));
  EXPECT_LT(at("tool_call_started"), at("tool_call_completed"));
  // The script has text only for the request that carries the tool's result, so the text block
  // opens after the command is done.
  EXPECT_LT(at("tool_call_completed"), at("delta:block_start"));
  EXPECT_LT(at("delta:block_stop"), at("assistant_text"));
  EXPECT_EQ(kinds.back(), "turn_completed");
  for (const auto& e : events_of("o1")) {
    if (kind(e) == "tool_call_started") {
      // The event keeps OpenCode's own tool name next to the general type; the permission card
      // above shows only the type.
      EXPECT_EQ(e["payload"]["name"], "bash");
      EXPECT_EQ(e["payload"]["toolType"], "shell");
    }
    if (kind(e) == "tool_call_completed") {
      EXPECT_EQ(e["payload"]["result"]["exitCode"], 0);
    }
    if (kind(e) == "assistant_text") {
      EXPECT_EQ(e["payload"]["text"], "DONE: the tool ran.");
    }
  }
  const auto& end = (*done)["payload"];
  EXPECT_EQ(end["status"], "success");
  EXPECT_EQ(end["stopReason"], "end_turn");
  // This is the count of the answer after the tool, 7, and not the sum with the 5 of the request
  // that called it.
  EXPECT_EQ(end["usage"]["outputTokens"], 7);

  // The fake's title becomes the session's.
  eventually([&] { return !emitted("session_title").empty(); }, std::chrono::seconds(10));
  // The wait's result is not looked at, so a timeout shows up here, before back() is called on an
  // empty list.
  ASSERT_FALSE(emitted("session_title").empty());
  EXPECT_EQ(emitted("session_title").back(),
            json::parse(R"({"sessionId":"o1","title":"Fake session title","titleLocked":false})"));
  auto titled = run(store::find_session("o1"));
  ASSERT_TRUE(titled && *titled);
  EXPECT_EQ((*titled)->title, "Fake session title");
}

TEST_F(OpenCodeSessionTest, ARejectEndsTheTurnAndAnAllowedWriteKeepsItsFile) {
  add_entry("o2");
  ASSERT_TRUE(ok(start("o2", records::ApprovalPolicy::Manual)));
  ASSERT_TRUE(turn("o2", "RUN: echo"));
  auto card = wait_for("o2", "permission_requested");
  ASSERT_TRUE(card);
  // Counted while the card is open, so the request that asked for the command is already included
  // and any further one would change the number.
  const size_t asked_before = peer_.agent_requests().size();
  ASSERT_TRUE(
      run(respond_permission("o2", (*card)["payload"]["requestId"], "opencode-reject", sink())));
  auto done = wait_for("o2", "turn_completed");
  ASSERT_TRUE(done) << story("o2");
  EXPECT_FALSE(fs::exists(peer_.work() / "oc.txt"));
  EXPECT_EQ(peer_.agent_requests().size(), asked_before) << "no model call after a reject";
  // Each completed call overwrites the flag, so the last one decides. Only the rejected command
  // has been called so far.
  bool failed_call = false;
  for (const auto& e : events_of("o2"))
    if (kind(e) == "tool_call_completed") failed_call = e["payload"]["result"]["isError"] == true;
  EXPECT_TRUE(failed_call);

  // An edit is asked for too; allowed, OpenCode writes the file itself and
  // also asks this client to write it, which is refused.
  ASSERT_TRUE(turn("o2", "WRITE it"));
  // The 2 asks for the second card, because the first is still among the session's events and
  // would be found at once.
  auto edit = wait_for("o2", "permission_requested", 2);
  ASSERT_TRUE(edit);
  EXPECT_EQ((*edit)["payload"]["toolName"], "edit");
  EXPECT_EQ((*edit)["payload"]["blockedPath"], (peer_.work() / "written.txt").string());
  ASSERT_TRUE(
      run(respond_permission("o2", (*edit)["payload"]["requestId"], "opencode-once", sink())));
  // The rejected turn also ended with turn_completed, so this has to wait for the second one.
  ASSERT_TRUE(wait_for("o2", "turn_completed", 2));
  EXPECT_EQ(nolm::testing::read_file(peer_.work() / "written.txt"), "via-write");
}

TEST_F(OpenCodeSessionTest, InterruptCancelsAndTheNextPromptWorks) {
  add_entry("o3");
  // This mode runs without permission cards, so the turn needs no answers from the test.
  ASSERT_TRUE(ok(start("o3", records::ApprovalPolicy::BypassPermissions)));
  ASSERT_TRUE(turn("o3", "SLOW"));
  // Waiting for the first piece of text makes sure that the interrupt meets a turn whose answer is
  // already arriving.
  ASSERT_TRUE(wait_for("o3", "delta:text_delta"));
  auto stopped = run(interrupt_session("o3", sink()));
  ASSERT_TRUE(stopped) << stopped.error();
  auto done = wait_for("o3", "turn_completed");
  ASSERT_TRUE(done);
  // An interrupted turn still ends with turn_completed; only the stop reason tells it apart.
  EXPECT_EQ((*done)["payload"]["stopReason"], "cancelled");
  ASSERT_TRUE(turn("o3", "NEXT"));
  // Success of the second turn shows that the cancelled one left the agent usable.
  auto next = wait_for("o3", "turn_completed", 2);
  ASSERT_TRUE(next);
  EXPECT_EQ((*next)["payload"]["status"], "success");
  bool said = false;
  for (const auto& e : events_of("o3"))
    said = said || (kind(e) == "assistant_text" && e["payload"]["text"] == "next works");
  EXPECT_TRUE(said);
}

TEST_F(OpenCodeSessionTest, ModelAndEffortSwitchInPlace) {
  add_entry("o4");
  ASSERT_TRUE(ok(start("o4", records::ApprovalPolicy::BypassPermissions)));
  auto to_other = with_agent(
      "o4", [](RunningAgent& agent) { return opencode_set_model(agent, "fake/other-model"); });
  ASSERT_TRUE(to_other) << to_other.error();
  ASSERT_TRUE(turn("o4", "NEXT"));
  ASSERT_TRUE(wait_for("o4", "turn_completed"));
  auto requests = peer_.agent_requests();
  ASSERT_FALSE(requests.empty());
  // The model API gets the name without the "fake/" prefix that the engine uses to choose the
  // model.
  EXPECT_EQ(requests.back()["model"], "other-model");
  // The fake's models offer no effort: OpenCode refuses it, and the switch
  // says so.
  auto effort = with_agent(
      "o4", [](RunningAgent& agent) { return opencode_set_effort(agent, records::Effort::High); });
  EXPECT_FALSE(effort);
  // Asking for no effort works even with a model that offers none, unlike asking for a particular
  // one.
  auto none = with_agent(
      "o4", [](RunningAgent& agent) { return opencode_set_effort(agent, std::nullopt); });
  EXPECT_TRUE(none);
}

// The fake's models offer no effort: a session asked to run high runs the
// model it switches to with none, and says so, so the next send asks again.
TEST_F(OpenCodeSessionTest, AModelThatOffersNoneOfTheEffortLeavesTheAgentWithNone) {
  add_entry("o7");
  // The start asks for high effort and has to succeed all the same, although the model does not
  // offer it.
  ASSERT_TRUE(ok(start("o7", records::ApprovalPolicy::BypassPermissions, true, std::nullopt,
                       records::Effort::High)));
  // The switch and the check are one step under the slot's lock, so nothing else using that lock
  // can change the agent between them.
  auto switched = with_agent("o7", [](RunningAgent& agent) -> boost::asio::awaitable<Result<>> {
    auto done = co_await opencode_set_model(agent, "fake/other-model");
    if (!done) co_return done;
    if (agent.effort)
      co_return std::unexpected(std::string("the agent still says it runs an effort"));
    co_return Result<>{};
  });
  EXPECT_TRUE(ok(switched));
}

TEST_F(OpenCodeSessionTest, ResumeAndForkOpenTheStoredSession) {
  add_entry("o5");
  ASSERT_TRUE(ok(start("o5", records::ApprovalPolicy::BypassPermissions)));
  ASSERT_TRUE(turn("o5", "NEXT"));
  ASSERT_TRUE(wait_for("o5", "turn_completed"));
  auto entry = run(store::find_session("o5"));
  ASSERT_TRUE(entry && *entry && (*entry)->thread_id);
  // Copied now, as both the resume and the fork below are compared with this first id.
  const std::string first = *(*entry)->thread_id;
  stop("o5");

  // Not fresh and without a fork source, this start has to continue the stored OpenCode session,
  // so the id must stay the same.
  ASSERT_TRUE(ok(start("o5", records::ApprovalPolicy::BypassPermissions, false)));
  auto resumed = run(store::find_session("o5"));
  EXPECT_EQ((*resumed)->thread_id, first);
  ASSERT_TRUE(turn("o5", "NEXT again"));
  // Events from before the restart still count, so the resumed turn's end is the second.
  ASSERT_TRUE(wait_for("o5", "turn_completed", 2));
  auto requests = peer_.agent_requests();
  EXPECT_GT(requests.back()["messages"].size(), 3u) << "the earlier turn is in the request";
  stop("o5");

  // The session forks from itself: the entry stays, but the OpenCode session id stored in it is
  // replaced by that of the fork.
  ASSERT_TRUE(ok(start("o5", records::ApprovalPolicy::BypassPermissions, false, "o5")));
  auto forked = run(store::find_session("o5"));
  ASSERT_TRUE((*forked)->thread_id);
  EXPECT_NE(*(*forked)->thread_id, first);

  // A session with no stored OpenCode session cannot be resumed.
  add_entry("o6");
  // The entry exists but no start has given it an OpenCode session id, so there is nothing to
  // reopen.
  auto refused = start("o6", records::ApprovalPolicy::Manual, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "this session has no OpenCode session to resume");
}

TEST_F(OpenCodeSessionTest, SentMessagesStartOpenCodeAndQueueWhileItsTurnRuns) {
  // Every send looks its model up in OpenCode's listing. On a loaded machine
  // the real listing can run past its 30 s limit, and a failed one is not
  // kept, so the second send would list again and reach the slot after the
  // 2.5 s turn it must queue behind. The listing has tests of its own.
  harness::opencode_models_cache().cache_models("", {opencode::model_from_id("fake/fake-model")});
  // Both messages go to the same session and differ in their text; only the first is marked as
  // opening a new session.
  auto request = [&](std::string text) {
    SendRequest r;
    r.harness = HarnessKind::Kind::OpenCode;
    r.model = "fake/fake-model";
    r.session_id = "o7";
    r.prompt = std::move(text);
    r.project_path = peer_.work().string();
    r.permission_mode = records::ApprovalPolicy::BypassPermissions;
    r.sink = &sink();
    return r;
  };
  auto first = request("SLOW");
  // No entry was added beforehand, so this send has to create the session as well as start its
  // agent.
  first.is_new_session = true;
  auto created = run(send_message(std::move(first)));
  ASSERT_TRUE(created) << created.error();
  // The agent did not come from start, so its session is listed by hand for the destructor to
  // close.
  started_.push_back("o7");
  // The first piece of text shows that the slow turn is running, with the rest still to come, when
  // the second message is sent.
  ASSERT_TRUE(wait_for("o7", "delta:text_delta"));
  // OpenCode announced no steering: the message waits for the turn's end.
  auto second = run(send_message(request("NEXT")));
  ASSERT_TRUE(second) << second.error();
  // The kind of the answer is checked first, since std::get throws when the variant holds
  // something else.
  ASSERT_TRUE(std::holds_alternative<Sent>(*second));
  EXPECT_TRUE(std::get<Sent>(*second).queued);
  // The first end belongs to SLOW and the second to the queued message, which the engine has to
  // begin without another send.
  ASSERT_TRUE(wait_for("o7", "turn_completed", 2));
  bool said = false;
  for (const auto& e : events_of("o7"))
    said = said || (kind(e) == "assistant_text" && e["payload"]["text"] == "next works");
  // Two finished turns alone would not show which prompt ran; this text is the script's answer to
  // NEXT.
  EXPECT_TRUE(said);
}

}  // namespace
}  // namespace nolm::engine
