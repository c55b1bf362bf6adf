// Cards of the agent-protocol agents are answered through the agent's own
// JSON-RPC client: the picked option's stored result, or the worded answers
// of a question form, as the result of the agent's request.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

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
    auto output = std::move(*child.take_stdout());
    auto agent = new_running_agent(HarnessKind::Kind::OpenCode, id,
                                   OpenCodeLink{.prompt = {}, .acp = client}, 0);
    agent.child = std::move(child);
    Agent out{agent.pending, client, std::move(output)};
    auto slot = run(live_slot(id));
    run([](LiveSession slot, RunningAgent agent) -> boost::asio::awaitable<void> {
      auto guard = co_await slot->lock.lock();
      slot->agent = std::move(agent);
    }(slot, std::move(agent)));
    return out;
  }
};

TEST_F(AcpAnswersTest, APickedOptionSendsItsStoredResultOnce) {
  auto agent = start_opencode_like("oc");
  auto choices = codex::read_permission_choices(json::parse(
      R"([{"optionId":"once","name":"Allow once","kind":"allow_once"},
          {"optionId":"reject","name":"Reject","kind":"reject_once"}])"));
  ASSERT_TRUE(choices);
  auto offer = codex::build_acp_permission("opencode", "call-1", "shell", *choices, 7);
  agent.pending->insert("req-1", offer.pending);

  auto unknown = run(respond_permission("oc", "req-1", "opencode-always", sink()));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "unknown permission option opencode-always");
  auto answered = run(respond_permission("oc", "req-1", "opencode-once", sink()));
  ASSERT_TRUE(answered) << answered.error();
  auto again = run(respond_permission("oc", "req-1", "opencode-once", sink()));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "no pending permission request req-1");

  auto sent = agent.sent();
  ASSERT_EQ(sent.size(), 1u);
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
  auto form = opencode::questions_from_form(json::parse(R"({"requestedSchema":{"properties":{
      "q1":{"type":"string","description":"Pick","oneOf":[{"const":"a","title":"Apple"}]}}}})"));
  ASSERT_TRUE(form);
  claude_code::PendingPermission entry;
  entry.tool_use_id = "call-2";
  entry.tool_name = "question";
  entry.reply_ref = json(9);
  entry.form = form->answer_map;
  agent.pending->insert("ask-1", entry);

  auto answered = run(answer_questions("oc", "ask-1", {{"Pick", "Apple"}}, sink()));
  ASSERT_TRUE(answered) << answered.error();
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
  agent.pending->insert("req-1",
                        codex::build_acp_permission("opencode", "c", "shell", *choices, 4).pending);
  std::atomic<int> answered{0};
  std::vector<std::thread> answers;
  for (int i = 0; i < 8; ++i) {
    answers.emplace_back([&, i] {
      auto done = run(respond_permission("oc", "req-1", i % 2 ? "opencode-once" : "opencode-reject",
                                         events::EventSink::global()));
      if (done) ++answered;
    });
  }
  for (auto& t : answers) t.join();
  EXPECT_EQ(answered.load(), 1);
  auto sent = agent.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["id"], 4);
}

TEST_F(AcpAnswersTest, AnAnswerTheAgentCannotReceiveLeavesTheCardOpen) {
  auto agent = start_opencode_like("oc");
  auto offer = codex::build_acp_permission("opencode", "call-1", "shell", {}, 3);
  agent.pending->insert("req-1", offer.pending);
  agent.client->fail_pending();
  agent.client->close_input();
  (void)run(agent.output.read_to_end());
  // The writer has ended: the send fails and the card stays answerable.
  EXPECT_FALSE(run(respond_permission("oc", "req-1", "opencode-cancelled", sink())));
  std::lock_guard guard(agent.pending->mutex);
  EXPECT_EQ(agent.pending->entries.count("req-1"), 1u);
}

}  // namespace
}  // namespace nolm::engine
