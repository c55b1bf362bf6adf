// Sessions running the real Codex app server through the session engine,
// against the scripted fake model API: the turn's events in the order Codex
// wrote them, approvals answered from their cards, interrupts, switches of
// the next turn's settings, resumed and forked threads, and skills.

#include "engine/codex_session.h"

#include <gtest/gtest.h>

#include <thread>

#include "bots/session_notes.h"
#include "codex/codex_peer.h"
#include "engine/agent_start.h"
#include "engine/interrupt.h"
#include "engine/launch_lines.h"
#include "engine/message_delivery.h"
#include "engine/permission_answers.h"
#include "engine_support.h"
#include "store/session_queries.h"
#include "support/eventually.h"

namespace nolm::engine {
namespace {

using nlohmann::json;
using testing::run;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Fixture for sessions that each run a real Codex process against the peer's fake model. A test
// adds an index entry, calls start for that id, then turn, and reads the outcome from the events
// the sink received. start, turn and settings reach the agent through the session's live slot and
// under its lock, the same slot the engine calls in the tests work on.
class CodexSessionTest : public testing::EngineTest {
 protected:
  // Without a script the fake model gives its plain answer, which the first test reads as "Hello
  // from the fake model." The peer's folder lies under home(), so the base class has to be
  // constructed first, as the language guarantees.
  explicit CodexSessionTest(json script = json::array())
      : peer_(home() / "peer", std::move(script)) {}

  // Closes the agents still running while peer_ is alive, since members are destroyed only after
  // this body. An id can be listed twice, as "c6" is after its restart, and a test may have taken
  // an agent itself, so a take that yields nothing is passed over.
  ~CodexSessionTest() override {
    for (const auto& id : started_) {
      if (auto agent = run(take_agent(id))) (void)run(close_agent(std::move(*agent)));
    }
  }

  Model model(std::string arg = "fake-model") {
    Model m;
    // The id copies arg before the next line moves it away; swapping the two would leave the id
    // with a moved-from string.
    m.id = arg;
    m.arg = std::move(arg);
    return m;
  }

  // Starts the session's Codex and puts it in the session's slot.
  void start(const std::string& id, records::ApprovalPolicy mode = records::ApprovalPolicy::Auto,
             bool fresh = true, std::optional<std::string> fork_from = std::nullopt) {
    // With fresh false the session goes on from the thread its index entry names; with fork_from
    // also set it gets a copy of that thread under a new id. The index entry has to exist before
    // this is called.
    AgentStart start;
    start.harness = HarnessKind::Kind::Codex;
    start.session_id = id;
    start.cwd = peer_.work().string();
    start.folder = peer_.work().string();
    start.sink = &sink();
    start.model = model();
    start.fresh = fresh;
    start.fork_from = std::move(fork_from);
    start.permission_mode = mode;
    auto agent = run(start_agent(std::move(start)));
    // A failed ASSERT returns from this helper only, so the test itself runs on. The id is then
    // not listed and the slot stays without an agent, which turn reports as "no agent".
    ASSERT_TRUE(agent) << agent.error();
    started_.push_back(id);
    auto slot = run(live_slot(id));
    // The coroutine takes the slot and agent as parameters, not captures: parameters are kept in
    // the coroutine's frame, while captures would belong to the temporary lambda object.
    run([](LiveSession slot, RunningAgent agent) -> boost::asio::awaitable<void> {
      auto guard = co_await slot->lock.lock();
      slot->agent = std::move(agent);
    }(slot, std::move(*agent)));
  }

  // A turn of the running agent, as the engine begins one.
  Result<> turn(const std::string& id, std::string text) {
    auto slot = run(live_slot(id));
    return run([](LiveSession slot, std::string text,
                  events::EventSink* sink) -> boost::asio::awaitable<Result<>> {
      // The guard is held until begin_agent_turn has finished, so nothing else that takes this
      // lock can remove or replace the agent while the message is going out.
      auto guard = co_await slot->lock.lock();
      if (!slot->agent) co_return std::unexpected(std::string("no agent"));
      TurnMessage message;
      message.text = std::move(text);
      co_return co_await begin_agent_turn(*slot->agent, std::move(message), *sink);
    }(slot, std::move(text), &sink()));
  }

  // Hands out shared ownership of the settings the running agent reads, so the cell stays usable
  // after the lock is released. Call it only after a successful start: the slot's agent is used
  // unchecked, and std::get throws for a link that is not Codex's.
  std::shared_ptr<CodexSettingsCell> settings(const std::string& id) {
    auto slot = run(live_slot(id));
    return run([](LiveSession slot) -> boost::asio::awaitable<std::shared_ptr<CodexSettingsCell>> {
      auto guard = co_await slot->lock.lock();
      co_return std::get<CodexLink>(slot->agent->link).settings;
    }(slot));
  }

  codex::testing::CodexPeer peer_;
  std::vector<std::string> started_;
};

TEST_F(CodexSessionTest, ATurnsEventsComeInTheOrderCodexWroteThem) {
  add_entry("c1");
  start("c1");
  auto entry = run(store::find_session("c1"));
  // Three things are checked in turn: the lookup worked, it found an entry, and that entry has a
  // thread id. The id is expected before any turn has been sent.
  ASSERT_TRUE(entry && *entry && (*entry)->thread_id) << "the thread id is stored";
  ASSERT_TRUE(turn("c1", "say hello"));
  auto done = wait_for("c1", "turn_completed");
  ASSERT_TRUE(done);
  std::vector<std::string> kinds;
  std::string streamed;
  uint64_t last_seq = 0;
  // Runs of text deltas are folded into one entry of kinds while their text is joined in streamed.
  // An answer that comes as "Hello " and "from the fake model." therefore gives the same list as
  // one that comes in a single piece, and the test does not depend on how the text was cut.
  for (const auto& e : events_of("c1")) {
    // Sequence numbers must rise strictly, so a repeated one fails too. The first event has
    // nothing before it and is let through by the empty list.
    EXPECT_TRUE(kinds.empty() || e["seq"].get<uint64_t>() > last_seq);
    last_seq = e["seq"];
    if (kind(e) == "delta:text_delta") {
      streamed += e["payload"]["text"].get<std::string>();
      if (kinds.back() == "delta:text_delta") continue;
    }
    kinds.push_back(kind(e));
  }
  EXPECT_EQ(kinds,
            (std::vector<std::string>{"user_message", "turn_started", "model_request_started",
                                      "delta:block_start", "delta:text_delta", "delta:block_stop",
                                      "assistant_text", "usage_update", "turn_completed"}));
  EXPECT_EQ(streamed, "Hello from the fake model.");
  const auto& end = (*done)["payload"];
  EXPECT_EQ(end["status"], "success");
  EXPECT_GT(end["usage"]["contextWindow"]["maxTokens"].get<uint64_t>(), 0u);
  EXPECT_EQ(end["usage"]["contextWindow"]["usedTokens"], 15);
  EXPECT_FALSE((*done)["turnId"].is_null());
  // Everything Codex said could be read; what the mapping does not know is
  // named, never a parse or map failure.
  for (const auto& failure : parse_failures()) {
    EXPECT_NE(failure["stage"], "parse") << failure;
    EXPECT_NE(failure["stage"], "map") << failure;
  }
}

class CodexApprovalTest : public CodexSessionTest {
 protected:
  // Each match word is the text a test sends to get that tool call. The RUN commands each write a
  // file of their own, so a file's presence tells which command ran; PATCH reaches apply_patch
  // through a shell command.
  CodexApprovalTest()
      : CodexSessionTest(json::parse(R"([
          {"match":"RUN1","tool_use":{"name":"exec_command","input":{"cmd":"echo one > one.txt"}}},
          {"match":"RUN2","tool_use":{"name":"exec_command","input":{"cmd":"echo two > two.txt"}}},
          {"match":"RUN3","tool_use":{"name":"exec_command","input":{"cmd":"echo three > three.txt"}}},
          {"match":"PATCH","tool_use":{"name":"exec_command","input":{"cmd":"apply_patch <<'EOF'\n*** Begin Patch\n*** Add File: patched.txt\n+patched line\n*** End Patch\nEOF"}}}
        ])")) {}

  // What Codex answered for each tool call of the session, for a failure's
  // message.
  std::string tool_results(const std::string& id) const {
    std::string out;
    for (const auto& e : events_of(id)) {
      if (e["payload"].value("type", "") == "tool_call_completed") out += e["payload"].dump() + "\n";
    }
    return out;
  }

  // Answers the newest card with the option of that label.
  void choose(const std::string& id, const json& card, const std::string& label) {
    // The label has to match exactly, but the answer carries the option's id. The return after the
    // first match keeps FAIL for the case where no label fits. As in start, a failure here ends
    // only the helper.
    for (const auto& option : card["payload"]["options"]) {
      if (option["label"] == label) {
        auto answered =
            run(respond_permission(id, card["payload"]["requestId"], option["id"], sink()));
        ASSERT_TRUE(answered) << answered.error();
        return;
      }
    }
    FAIL() << "no option " << label << " in " << card;
  }
};

TEST_F(CodexApprovalTest, ShellCardsAllowAlwaysAllowAndStop) {
  add_entry("c2");
  start("c2", records::ApprovalPolicy::Manual);

  ASSERT_TRUE(turn("c2", "RUN1"));
  auto card = wait_for("c2", "permission_requested");
  ASSERT_TRUE(card);
  std::vector<std::string> labels;
  for (const auto& option : (*card)["payload"]["options"]) labels.push_back(option["label"]);
  // The order of the options is checked along with their words. The "always" label quotes the
  // whole command as it is run, with the /bin/bash -c around it, so RUN2's label below differs
  // from this one.
  EXPECT_EQ(labels,
            (std::vector<std::string>{
                "Allow once", "Always allow /bin/bash -c 'echo one > one.txt'", "Stop the turn"}));
  EXPECT_EQ((*card)["payload"]["toolName"], "shell");
  EXPECT_EQ((*card)["payload"]["displayName"], "Shell");
  choose("c2", *card, "Allow once");
  auto first = wait_for("c2", "turn_completed");
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["payload"]["status"], "success");
  EXPECT_TRUE(testing::eventually([&] { return fs::exists(peer_.work() / "one.txt"); }, 10s))
      << tool_results("c2");
  auto decided = wait_for("c2", "permission_decided");
  ASSERT_TRUE(decided);
  EXPECT_EQ((*decided)["payload"]["label"], "Allow once");

  ASSERT_TRUE(turn("c2", "RUN2"));
  // The last argument asks for the second such event of the session. Events of earlier turns still
  // count, so without it the wait would return RUN1's card, which is already answered.
  card = wait_for("c2", "permission_requested", 2);
  ASSERT_TRUE(card);
  choose("c2", *card, "Always allow /bin/bash -c 'echo two > two.txt'");
  ASSERT_TRUE(wait_for("c2", "turn_completed", 2));
  // Codex may end the turn while the command it started still runs.
  EXPECT_TRUE(testing::eventually([&] { return fs::exists(peer_.work() / "two.txt"); }, 10s))
      << tool_results("c2");

  ASSERT_TRUE(turn("c2", "RUN3"));
  card = wait_for("c2", "permission_requested", 3);
  ASSERT_TRUE(card);
  choose("c2", *card, "Stop the turn");
  auto stopped = wait_for("c2", "turn_completed", 3);
  ASSERT_TRUE(stopped);
  EXPECT_EQ((*stopped)["payload"]["stopReason"], "interrupted");
  EXPECT_FALSE(fs::exists(peer_.work() / "three.txt"));
  // The answered request is gone.
  EXPECT_EQ(
      run(respond_permission("c2", (*card)["payload"]["requestId"], "codex-0", sink())).error(),
      "no pending permission request " + (*card)["payload"]["requestId"].get<std::string>());
}

TEST_F(CodexApprovalTest, AFileChangeRaisesAnEditCardBesideItsEdits) {
  add_entry("c3");
  start("c3", records::ApprovalPolicy::Manual);
  ASSERT_TRUE(turn("c3", "PATCH"));
  auto card = wait_for("c3", "permission_requested");
  ASSERT_TRUE(card);
  // Codex may first ask to run the apply_patch command itself.
  if ((*card)["payload"]["toolName"] == "shell") {
    choose("c3", *card, "Allow once");
    // Allowing the command uses up the first card, so the edit card is the second one here. When
    // Codex asks about the edit straight away, the card already held is used as it is.
    card = wait_for("c3", "permission_requested", 2);
    ASSERT_TRUE(card);
  }
  EXPECT_EQ((*card)["payload"]["toolName"], "apply_patch");
  EXPECT_EQ((*card)["payload"]["displayName"], "Edit");
  auto edits = wait_for("c3", "file_edits");
  ASSERT_TRUE(edits);
  EXPECT_EQ((*edits)["payload"]["edits"][0]["change"], "add");
  // The edits and the card carry the same call id, which is what lets the card be shown next to
  // the changes it asks about.
  EXPECT_EQ((*edits)["payload"]["callId"], (*card)["payload"]["toolUseId"]);
  std::vector<std::string> labels;
  for (const auto& option : (*card)["payload"]["options"]) labels.push_back(option["label"]);
  // Unlike the shell card, this one offers no "always" option, and its refusal is "Deny" instead
  // of stopping the turn.
  EXPECT_EQ(labels, (std::vector<std::string>{"Allow once", "Deny"}));
  choose("c3", *card, "Allow once");
  ASSERT_TRUE(wait_for("c3", "turn_completed"));
  EXPECT_EQ(nolm::testing::read_file(peer_.work() / "patched.txt"), "patched line\n");
}

class CodexInterruptTest : public CodexSessionTest {
 protected:
  // The ten chunks of five characters make up the fifty of the text. Together with the delay they
  // leave room to interrupt after the first delta and before the last.
  CodexInterruptTest()
      : CodexSessionTest(json::parse(R"([{"match":"SLOW","delay_ms":250,
          "text":"aaaaaaaaaabbbbbbbbbbccccccccccddddddddddeeeeeeeeee",
          "chunks":["aaaaa","aaaaa","bbbbb","bbbbb","ccccc","ccccc","ddddd","ddddd","eeeee","eeeee"]}])")) {
  }
};

TEST_F(CodexInterruptTest, AStreamingTurnEndsInterruptedAndTheNextWorks) {
  add_entry("c4");
  start("c4");
  ASSERT_TRUE(turn("c4", "SLOW please"));
  // Waiting for a first delta makes sure the answer is streaming when the interrupt is sent, not
  // still waiting to begin.
  ASSERT_TRUE(wait_for("c4", "delta:text_delta"));
  auto interrupted = run(interrupt_session("c4", sink()));
  ASSERT_TRUE(interrupted) << interrupted.error();
  auto end = wait_for("c4", "turn_completed");
  ASSERT_TRUE(end);
  EXPECT_EQ((*end)["payload"]["stopReason"], "interrupted");
  // The full answer has ten chunks, so fewer than ten deltas shows that the stream was cut short
  // and did not just end under another name.
  EXPECT_LT(count("c4", "delta:text_delta"), 10u);
  ASSERT_TRUE(turn("c4", "and now?"));
  // The interrupted turn's own end was the first turn_completed, so the following turn's is the
  // second.
  auto next = wait_for("c4", "turn_completed", 2);
  ASSERT_TRUE(next);
  EXPECT_EQ((*next)["payload"]["status"], "success");
}

// Codex's answer to "turn/interrupt" is not the interrupt's: one it refuses
// (here a turn it does not know) still leaves the interrupt a success.
TEST_F(CodexSessionTest, AnInterruptCodexRefusesStillSucceeds) {
  add_entry("c9");
  start("c9");
  ASSERT_TRUE(turn("c9", "first"));
  ASSERT_TRUE(wait_for("c9", "turn_completed"));
  auto slot = run(live_slot("c9"));
  // The real turn is over, and the thread is now made to hold an id Codex never gave out. The lock
  // is released when this coroutine ends, before the interrupt is sent.
  run([](LiveSession slot) -> boost::asio::awaitable<void> {
    auto guard = co_await slot->lock.lock();
    auto& thread = *std::get<CodexLink>(slot->agent->link).agent->thread;
    co_await thread.set_turn_id("no-such-turn");
  }(slot));
  auto interrupted = run(interrupt_session("c9", sink()));
  EXPECT_TRUE(interrupted) << interrupted.error();
}

TEST_F(CodexSessionTest, SwitchesChangeTheNextTurnInPlace) {
  add_entry("c5");
  start("c5", records::ApprovalPolicy::Manual);
  // The cell is the one the running agent reads, so the setters below take effect on the next turn
  // without a restart.
  auto cell = settings("c5");
  ASSERT_TRUE(turn("c5", "first"));
  ASSERT_TRUE(wait_for("c5", "turn_completed"));

  set_turn_model(*cell, model("other-model"));
  set_turn_permission_mode(*cell, records::ApprovalPolicy::Auto);
  set_turn_fast(*cell, true);
  set_turn_effort(*cell, records::Effort::High);
  auto params = codex_turn_params(*cell, "t", json::array());
  EXPECT_EQ(params["model"], "other-model");
  EXPECT_EQ(params["approvalPolicy"], "on-request");
  EXPECT_EQ(params["serviceTier"], "priority");
  EXPECT_EQ(params["effort"], "high");
  // The sandbox is named only when it has to change. Manual and Auto differ in when Codex asks,
  // not in what it may write, so this switch sends a new approval policy alone.
  EXPECT_FALSE(params.contains("sandboxPolicy")) << "manual to auto keeps the sandbox";
  ASSERT_TRUE(turn("c5", "second"));
  ASSERT_TRUE(wait_for("c5", "turn_completed", 2));
  auto requests = peer_.model().requests();
  // Codex may make more model requests than there are turns, so only the first and the newest are
  // compared, not an exact number.
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests.front()["model"], "fake-model");
  EXPECT_EQ(requests.back()["model"], "other-model");

  set_turn_permission_mode(*cell, records::ApprovalPolicy::Plan);
  EXPECT_EQ(codex_turn_params(*cell, "t", json::array())["sandboxPolicy"],
            (json{{"type", "readOnly"}}));
  // Running a turn in Plan mode sends Codex the read-only sandbox, so the switch back below has
  // something real to undo.
  ASSERT_TRUE(turn("c5", "third"));
  ASSERT_TRUE(wait_for("c5", "turn_completed", 3));
  // Back to the sandbox the thread began with: the thread's own policy.
  set_turn_permission_mode(*cell, records::ApprovalPolicy::Manual);
  auto own = codex_turn_params(*cell, "t", json::array())["sandboxPolicy"];
  EXPECT_EQ(own["type"], "workspaceWrite");
  // More than the type must be there: the policy comes back with its other fields, not as a bare
  // type like the read-only one above.
  EXPECT_TRUE(own.size() > 1) << own;
  ASSERT_TRUE(turn("c5", "fourth"));
  auto fourth = wait_for("c5", "turn_completed", 4);
  ASSERT_TRUE(fourth);
  EXPECT_EQ((*fourth)["payload"]["status"], "success");
}

bool mentions(const json& request, const std::string& text) {
  // Looks through the whole input, earlier messages of the thread included, which is how a word
  // from an old turn is found. The search runs over dumped JSON, where quotes and line breaks are
  // escaped, so text should hold neither. The request must have an "input" key.
  return request["input"].dump().find(text) != std::string::npos;
}

TEST_F(CodexSessionTest, AResumedSessionKeepsItsThreadAndAForkCopiesIt) {
  add_entry("c6");
  start("c6");
  ASSERT_TRUE(turn("c6", "remember the word pelican"));
  ASSERT_TRUE(wait_for("c6", "turn_completed"));
  auto thread = (*run(store::find_session("c6")))->thread_id;
  ASSERT_TRUE(thread);
  // Taking the agent empties the slot, and closing it ends the first Codex. The word can then
  // reach the next turn only through the stored thread, not through a process that still remembers
  // it.
  ASSERT_TRUE(run(close_agent(std::move(*run(take_agent("c6"))))));

  start("c6", records::ApprovalPolicy::Auto, /*fresh=*/false);
  ASSERT_TRUE(turn("c6", "what was the word?"));
  ASSERT_TRUE(wait_for("c6", "turn_completed", 2));
  auto requests = peer_.model().requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_TRUE(mentions(requests.back(), "pelican")) << "resumed with the thread's history";
  EXPECT_EQ((*run(store::find_session("c6")))->thread_id, thread);

  // A fork: the new session's entry names the source's thread.
  records::SessionIndexItem item;
  // The entry is built by hand because its thread id has to be set before start; the fork is then
  // made from it.
  item.session_id = "c7";
  item.cwd = home().string();
  item.project_path = home().string();
  item.created = "2026-01-02T03:04:05.678Z";
  item.modified = item.created;
  item.thread_id = thread;
  ASSERT_TRUE(run(store::add_session(item)));
  start("c7", records::ApprovalPolicy::Auto, false, "c6");
  // Read again after start: the entry held the source's thread until then and must now hold the
  // fork's own. Otherwise both sessions would write to one thread.
  auto forked = (*run(store::find_session("c7")))->thread_id;
  ASSERT_TRUE(forked);
  EXPECT_NE(forked, thread);
  ASSERT_TRUE(turn("c7", "and in the fork?"));
  ASSERT_TRUE(wait_for("c7", "turn_completed"));
  EXPECT_TRUE(mentions(peer_.model().requests().back(), "pelican"));
}

TEST_F(CodexSessionTest, ASlashMessageNamingASkillSendsTheSkillThenTheWords) {
  auto skill = peer_.codex_home() / "skills/greeter";
  fs::create_directories(skill);
  // The skill is on disk before the session starts, so Codex can find it from its first turn.
  nolm::testing::write_file(skill / "SKILL.md", R"(---
name: greeter
description: Greets people warmly. Use when asked to greet.
---

Say GREETINGS-FROM-THE-SKILL to everyone.
)");
  add_entry("c8");
  start("c8");
  ASSERT_TRUE(turn("c8", "/greeter the whole team"));
  ASSERT_TRUE(wait_for("c8", "turn_completed"));
  auto request = peer_.model().requests().back();
  // The message is split at the name: "/greeter the whole team" sends the skill's own text and
  // then "the whole team". The last check makes sure the unsplit command is not sent as well.
  EXPECT_TRUE(mentions(request, "GREETINGS-FROM-THE-SKILL")) << request["input"].dump();
  EXPECT_TRUE(mentions(request, "the whole team"));
  EXPECT_FALSE(mentions(request, "/greeter the whole team"));
  // A word that names no skill goes as the whole text.
  ASSERT_TRUE(turn("c8", "/nosuch words"));
  ASSERT_TRUE(wait_for("c8", "turn_completed", 2));
  EXPECT_TRUE(mentions(peer_.model().requests().back(), "/nosuch words"));
}

// A bot chat's notes go beside the skill as an item of their own, never in
// front of the command, where they would hide the skill it names.
TEST_F(CodexSessionTest, NotesForTheTurnLeaveTheSkillOfACommandFirst) {
  auto skill = peer_.codex_home() / "skills/greeter";
  fs::create_directories(skill);
  nolm::testing::write_file(skill / "SKILL.md", R"(---
name: greeter
description: Greets people warmly. Use when asked to greet.
---

Say GREETINGS-FROM-THE-SKILL to everyone.
)");
  add_entry("c9");
  start("c9");
  // The note is left under the session's id before the turn begins, and the next turn picks it up.
  bots::offer_handoff("c9", "[Nolm: NOTE-FOR-THE-NEXT-TURN]\n\n");
  ASSERT_TRUE(turn("c9", "/greeter the bots"));
  ASSERT_TRUE(wait_for("c9", "turn_completed"));
  auto request = peer_.model().requests().back();
  EXPECT_TRUE(mentions(request, "GREETINGS-FROM-THE-SKILL")) << request["input"].dump();
  EXPECT_TRUE(mentions(request, "NOTE-FOR-THE-NEXT-TURN"));
  EXPECT_TRUE(mentions(request, "the bots"));
  // Had the note been put in front of the text, the message would no longer start with the slash
  // and the whole command would have gone out as plain words.
  EXPECT_FALSE(mentions(request, "/greeter the bots"));
}

}  // namespace
}  // namespace nolm::engine
