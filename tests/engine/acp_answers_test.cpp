// Cards of the agent-protocol agents are answered through the agent's own
// JSON-RPC client: the picked option's stored result, or the worded answers
// of a question form, as the result of the agent's request.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine/codex_session.h"
#include "engine/permission_answers.h"
#include "engine_support.h"
#include "harness/claude_code/permissions.h"
#include "harness/codex/acp.h"
#include "harness/codex/rpc.h"
#include "harness/opencode/questions.h"

namespace nolm::engine {
namespace {

using nlohmann::json;
using testing::run;

// Puts an agent into the session's live slot, where the engine looks for it when a card is
// answered. The agent is set with the slot's lock held. The coroutine takes both values as
// parameters and not as captures, so its own frame keeps them alive across the wait for the lock.
void place_in_slot(const std::string& id, RunningAgent agent) {
  auto slot = run(live_slot(id));
  run([](LiveSession slot, RunningAgent agent) -> boost::asio::awaitable<void> {
    auto guard = co_await slot->lock.lock();
    slot->agent = std::move(agent);
  }(slot, std::move(agent)));
}

// A child that echoes its input stands in for the agent, so what the engine sends can be read back
// from the child's output.
class AcpAnswersTest : public testing::EngineTest {
 protected:
  struct Agent {
    std::shared_ptr<claude_code::PendingPermissions> pending;
    std::shared_ptr<codex::RpcClient> client;
    runtime::PipeReader output;

    // What the agent was sent, once its input is closed.
    std::vector<json> sent() {
      client->close_input();
      auto text = run(output.read_to_end()).value_or("");
      std::vector<json> out;
      std::istringstream in(text);
      for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
      return out;
    }
  };

  Agent start_opencode_like(const std::string& id) {
    add_entry(id);
    auto child = testing::spawn_cat();
    auto client = std::make_shared<codex::RpcClient>(codex::RpcClient::start(
        runtime::Runtime::global().executor(), std::move(*child.take_stdin())));
    // Both pipe ends are taken out before the child is moved into the agent.
    auto output = std::move(*child.take_stdout());
    auto agent = new_running_agent(HarnessKind::Kind::OpenCode, id,
                                   OpenCodeLink{.prompt = {}, .acp = client}, 0);
    agent.child = std::move(child);
    // The table of pending cards is shared, so a card the test inserts is the one the engine
    // finds. The pointer must be copied before the agent is moved into the slot on the next line.
    Agent out{agent.pending, client, std::move(output)};
    place_in_slot(id, std::move(agent));
    return out;
  }
};

TEST_F(AcpAnswersTest, APickedOptionSendsItsStoredResultOnce) {
  auto agent = start_opencode_like("oc");
  auto choices = codex::read_permission_choices(json::parse(
      R"([{"optionId":"once","name":"Allow once","kind":"allow_once"},
          {"optionId":"reject","name":"Reject","kind":"reject_once"}])"));
  ASSERT_TRUE(choices);
  // 7 is the id of the agent's own request, which the answer must carry back. The card's option
  // ids get the harness name in front, so "once" is picked as "opencode-once", while the stored
  // result keeps the agent's own "once".
  auto offer = codex::acp_permission_pending("opencode", "call-1", "shell", *choices, 7);
  agent.pending->insert("req-1", offer.pending);

  // A refused pick must leave the card open, which the next answer relies on.
  auto unknown = run(respond_permission("oc", "req-1", "opencode-always", sink()));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "unknown permission option opencode-always");
  auto answered = run(respond_permission("oc", "req-1", "opencode-once", sink()));
  ASSERT_TRUE(answered) << answered.error();
  // The first answer closed the card, so a second click finds nothing to answer.
  auto again = run(respond_permission("oc", "req-1", "opencode-once", sink()));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "no pending permission request req-1");

  auto sent = agent.sent();
  // One line for three attempts: neither refusal wrote anything to the agent.
  ASSERT_EQ(sent.size(), 1u);
  // nlohmann::json writes object keys in sorted order, so the dumped text is stable and can be
  // compared whole.
  EXPECT_EQ(
      sent[0].dump(),
      R"({"id":7,"jsonrpc":"2.0","result":{"outcome":{"optionId":"once","outcome":"selected"}}})");
  auto decided = emitted("agent_event");
  ASSERT_FALSE(decided.empty());
  EXPECT_EQ(decided.back()["payload"]["type"], "permission_decided");
  EXPECT_EQ(decided.back()["payload"]["label"], "Allow once");
}

TEST_F(AcpAnswersTest, AnsweredQuestionsReachTheAgentAsTheFormsContent) {
  auto agent = start_opencode_like("oc");
  // The form is asked by its wording and answered by its field names: "Pick" stands for "q1" and
  // "Apple" for "a". The answer {"Pick": "Apple"} therefore has to reach the agent as {"q1": "a"}.
  auto form = opencode::questions_from_form(json::parse(R"({"requestedSchema":{"properties":{
      "q1":{"type":"string","description":"Pick","oneOf":[{"const":"a","title":"Apple"}]}}}})"));
  ASSERT_TRUE(form);
  claude_code::PendingPermission entry;
  entry.tool_use_id = "call-2";
  entry.tool_name = "question";
  // Comes back as the id of the response, which is how the agent matches it to its request.
  entry.reply_ref = json(9);
  // Carries the mapping from the shown words to the form's fields and values along with the card.
  entry.form = form->answer_map;
  agent.pending->insert("ask-1", entry);

  auto answered = run(answer_questions("oc", "ask-1", {{"Pick", "Apple"}}, sink()));
  ASSERT_TRUE(answered) << answered.error();
  // The card is closed by now, so the same answers are refused and the agent gets a single
  // response.
  EXPECT_FALSE(run(answer_questions("oc", "ask-1", {{"Pick", "Apple"}}, sink())));
  auto sent = agent.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].dump(),
            R"({"id":9,"jsonrpc":"2.0","result":{"action":"accept","content":{"q1":"a"}}})");
}

TEST_F(AcpAnswersTest, AnswersRacingForOneCardSendExactlyOne) {
  auto agent = start_opencode_like("oc");
  auto choices = codex::read_permission_choices(json::parse(
      R"([{"optionId":"once","name":"Allow once","kind":"allow_once"},
          {"optionId":"reject","name":"Reject","kind":"reject_once"}])"));
  ASSERT_TRUE(choices);
  agent.pending->insert(
      "req-1", codex::acp_permission_pending("opencode", "c", "shell", *choices, 4).pending);
  // Atomic because the answering threads count into it at the same time.
  std::atomic<int> answered{0};
  std::vector<std::thread> answers;
  for (int i = 0; i < 8; ++i) {
    answers.emplace_back([&, i] {
      // Odd threads allow and even ones reject, so the race is between different answers and not
      // only between repeats of one.
      auto done = run(respond_permission("oc", "req-1", i % 2 ? "opencode-once" : "opencode-reject",
                                         events::EventSink::global()));
      if (done) ++answered;
    });
  }
  // The threads must be finished before sent() closes the input, or a slow winner could lose its
  // line.
  for (auto& t : answers) t.join();
  EXPECT_EQ(answered.load(), 1);
  auto sent = agent.sent();
  ASSERT_EQ(sent.size(), 1u);
  // Only the id is checked, since either option may have won.
  EXPECT_EQ(sent[0]["id"], 4);
}

TEST_F(AcpAnswersTest, AnAnswerTheAgentCannotReceiveLeavesTheCardOpen) {
  auto agent = start_opencode_like("oc");
  auto offer = codex::acp_permission_pending("opencode", "call-1", "shell", {}, 3);
  agent.pending->insert("req-1", offer.pending);
  agent.client->fail_pending();
  agent.client->close_input();
  (void)run(agent.output.read_to_end());
  // The writer has ended: the send fails and the card stays answerable.
  EXPECT_FALSE(run(respond_permission("oc", "req-1", "opencode-cancelled", sink())));
  // The engine shares this table, so its lock is held while the entries are read.
  std::lock_guard guard(agent.pending->mutex);
  EXPECT_EQ(agent.pending->entries.count("req-1"), 1u);
}

// Every card answer of every harness either reaches the agent or fails with
// the card kept, so it can be answered again: with the agent alive the one
// answer line goes out and the card closes; with the agent's output ended
// (it exited) the answer fails and the card stays. A harness that asks no
// questions (Codex, fx) refuses answers to its cards rather than closing
// them with nothing sent.
class CardAnswersTest : public testing::EngineTest {
 protected:
  // Skipped is a question card answered with no answers at all.
  enum class Answer { Permission, Questions, Skipped };

  // Unlike the agents above, the child stays with the test and out of the slot, so the test can
  // kill it and see how the engine copes.
  struct Agent {
    runtime::ChildProcess child;
    std::shared_ptr<claude_code::PendingPermissions> pending;
    std::shared_ptr<codex::RpcClient> client;  // none for Claude Code
    runtime::PipeReader output;
  };

  Agent start_like(const std::string& id, HarnessKind::Kind kind) {
    add_entry(id);
    auto child = testing::spawn_cat();
    auto output = std::move(*child.take_stdout());
    auto input = std::move(*child.take_stdin());
    std::shared_ptr<codex::RpcClient> client;
    AgentLink link;
    // Claude Code is written to through its own writer, with no JSON-RPC client. The others share
    // one client over the same kind of pipe, so one echoing child serves them all.
    if (kind == HarnessKind::Kind::ClaudeCode) {
      link = ClaudeLink{make_agent_writer(std::move(input))};
    } else {
      client = std::make_shared<codex::RpcClient>(
          codex::RpcClient::start(runtime::Runtime::global().executor(), std::move(input)));
      switch (kind) {
        case HarnessKind::Kind::Codex:
          link =
              CodexLink{.settings = nullptr,
                        .agent = std::make_shared<CodexAgent>(CodexAgent{*client, "t", nullptr})};
          break;
        case HarnessKind::Kind::Fx:
          link = FxLink{.session = nullptr, .acp = client};
          break;
        case HarnessKind::Kind::Grok:
          link = GrokLink{.acp = client, .agent = nullptr};
          break;
        case HarnessKind::Kind::Pi:
          link = PiLink{};  // running, with no desk of pi's
          break;
        default:
          link = OpenCodeLink{.prompt = {}, .acp = client, .agent = nullptr};
          break;
      }
    }
    auto agent = new_running_agent(kind, id, std::move(link), 0);
    // The pending table is copied out before the agent is moved into the slot, so card_open()
    // looks at the same cards as the engine.
    Agent out{std::move(child), agent.pending, client, std::move(output)};
    place_in_slot(id, std::move(agent));
    return out;
  }

  // A card of the kind the harness makes, under "card-1".
  static claude_code::PendingPermission card_for(HarnessKind::Kind kind, Answer answer) {
    claude_code::PendingPermission entry;
    entry.tool_use_id = "call-1";
    entry.tool_name = answer == Answer::Permission ? "shell" : "question";
    // The request id for harnesses that answer over JSON-RPC. Claude Code's card has none, so its
    // answer is recognised by the card id instead.
    if (kind != HarnessKind::Kind::ClaudeCode) entry.reply_ref = json(5);
    entry.input =
        json::parse(R"({"questions":[{"question":"Pick","options":[{"label":"Apple"}]}]})");
    // Only OpenCode's questions come as a form, so only its card needs the map from wording to
    // fields.
    if (kind == HarnessKind::Kind::OpenCode && answer != Answer::Permission) {
      auto form = opencode::questions_from_form(json::parse(R"({"requestedSchema":{"properties":{
          "q1":{"type":"string","description":"Pick","oneOf":[{"const":"a","title":"Apple"}]}}}})"));
      entry.form = form->answer_map;
    }
    claude_code::PendingOption once;
    once.option = {.id = "once", .label = "Allow once"};
    // The stored decision is what gets sent: a bare "accept" for Codex, an outcome object naming
    // the option for the others. Claude Code's option stores none.
    if (kind != HarnessKind::Kind::ClaudeCode) {
      once.decision = kind == HarnessKind::Kind::Codex
                          ? json("accept")
                          : json{{"outcome", {{"outcome", "selected"}, {"optionId", "once"}}}};
    }
    entry.options.emplace("once", once);
    return entry;
  }

  static Result<> answer_card(const std::string& id, Answer answer) {
    switch (answer) {
      case Answer::Permission:
        return run(respond_permission(id, "card-1", "once", events::EventSink::global()));
      case Answer::Questions:
        return run(
            answer_questions(id, "card-1", {{"Pick", "Apple"}}, events::EventSink::global()));
      case Answer::Skipped:
        // An empty map of answers is what marks the questions as skipped.
        return run(answer_questions(id, "card-1", {}, events::EventSink::global()));
    }
    return {};
  }

  // Takes the table's lock, because the engine may change the cards from its own threads.
  static bool card_open(const Agent& agent) {
    std::lock_guard guard(agent.pending->mutex);
    return agent.pending->entries.contains("card-1");
  }
};

TEST_F(CardAnswersTest, AnAnswerReachesTheAgentOrFailsWithTheCardKept) {
  using Kind = HarnessKind::Kind;
  struct Case {
    Kind harness;
    Answer answer;
    bool answerable;  // the harness has this kind of card
  };
  // False means the answer must fail even with the agent alive. Codex and fx ask no questions, and
  // the Pi link made here has nothing behind it that could take an answer.
  const std::vector<Case> cases = {
      {Kind::ClaudeCode, Answer::Permission, true}, {Kind::ClaudeCode, Answer::Questions, true},
      {Kind::ClaudeCode, Answer::Skipped, true},    {Kind::Codex, Answer::Permission, true},
      {Kind::Codex, Answer::Questions, false},      {Kind::Fx, Answer::Permission, true},
      {Kind::Fx, Answer::Questions, false},         {Kind::Grok, Answer::Permission, true},
      {Kind::Grok, Answer::Questions, true},        {Kind::Grok, Answer::Skipped, true},
      {Kind::OpenCode, Answer::Permission, true},   {Kind::OpenCode, Answer::Questions, true},
      {Kind::OpenCode, Answer::Skipped, true},      {Kind::Pi, Answer::Permission, false},
      {Kind::Pi, Answer::Questions, false},
  };
  int made = 0;
  for (const auto& c : cases) {
    for (const bool gone : {false, true}) {
      // A fresh session for each run, so no card or slot carries over: 15 cases, each with the
      // agent alive and gone, give c0 to c29.
      const std::string id = "c" + std::to_string(made++);
      SCOPED_TRACE(id + (gone ? " agent gone" : " agent alive"));
      auto agent = start_like(id, c.harness);
      agent.pending->insert("card-1", card_for(c.harness, c.answer));
      // The child is killed and waited for before the answer, so its end of the pipe is closed by
      // then. Claude Code has no client to tell, so there the write itself has to fail.
      if (gone) {
        // As its output reader does when the agent exits.
        (void)agent.child.kill();
        (void)run(agent.child.wait());
        if (agent.client) agent.client->fail_pending();
      }
      // Events pile up over the whole loop, so each run compares against the count from just
      // before its answer.
      const size_t shown = emitted("agent_event").size();
      auto answered = answer_card(id, c.answer);
      if (c.answerable && !gone) {
        ASSERT_TRUE(answered) << answered.error();
        EXPECT_FALSE(card_open(agent));
        ASSERT_EQ(emitted("agent_event").size(), shown + 1);
        // One new event, and it is the decision. Checking the count first rules out a second event
        // hidden behind it.
        EXPECT_EQ(emitted("agent_event").back()["payload"]["type"], "permission_decided");
        // The one answer line reached the agent.
        auto line = run(agent.output.read_line());
        ASSERT_TRUE(line && *line);
        // Claude Code's answer names the card, while a JSON-RPC answer names request 5. Either one
        // ties the line to this card.
        const bool names_card = (**line).find("\"card-1\"") != std::string::npos ||
                                (**line).find("\"id\":5") != std::string::npos;
        EXPECT_TRUE(names_card) << **line;
      } else {
        // Covers both the agent that is gone and the card its harness cannot answer. In both the
        // card must stay open and no decision may be announced, or the user would see an answer
        // that never arrived.
        EXPECT_FALSE(answered);
        if (c.harness == Kind::Pi && c.answer == Answer::Questions && !gone) {
          EXPECT_EQ(answered.error(), "that pi session is no longer running");
        }
        EXPECT_TRUE(card_open(agent)) << "the card was closed with nothing sent";
        EXPECT_EQ(emitted("agent_event").size(), shown);
      }
    }
  }
}

// An option the card holds no answer for is refused by name, and the card
// stays for another pick.
TEST_F(CardAnswersTest, AnOptionWithNothingToSendIsRefusedAndTheCardKept) {
  using Kind = HarnessKind::Kind;
  // Claude Code is left out because its options carry no decision in the first place. Codex has
  // its own wording, as it stores a decision and not an outcome.
  const std::pair<Kind, const char*> cases[] = {
      {Kind::Fx, "this option carries no outcome to send"},
      {Kind::Grok, "this option carries no outcome to send"},
      {Kind::OpenCode, "this option carries no outcome to send"},
      {Kind::Codex, "this option carries no decision to send"},
  };
  int made = 0;
  for (const auto& [harness, refusal] : cases) {
    const std::string id = "bare" + std::to_string(made++);
    SCOPED_TRACE(std::string(HarnessKind(harness).id()));
    auto agent = start_like(id, harness);
    auto card = card_for(harness, Answer::Permission);
    // Empties the option but leaves it on the card, so the refusal is about the missing answer and
    // not about an unknown option.
    card.options["once"].decision.reset();
    agent.pending->insert("card-1", std::move(card));
    const size_t shown = emitted("agent_event").size();
    auto answered = answer_card(id, Answer::Permission);
    ASSERT_FALSE(answered);
    EXPECT_EQ(answered.error(), refusal);
    EXPECT_TRUE(card_open(agent));
    // A refused pick must not be shown as decided.
    EXPECT_EQ(emitted("agent_event").size(), shown);
  }
}

}  // namespace
}  // namespace nolm::engine
