// The task log of the request server: a session created for a bot's chat is
// noted in that chat, and only there.
#include <gtest/gtest.h>

#include <variant>

#include "orchestration/request_server.h"
#include "orchestration_support.h"
#include "protocol/response.h"
#include "records/subagent_events.h"
#include "store/session_log_reader.h"

namespace nolm::orchestration {
namespace {

using testing::OrchestrationTest;
using testing::run;

// Pairs a maker of task answers with a reader of stored session logs, so a test can note tasks and
// then compare what each log holds.
class TaskLog : public OrchestrationTest {
 protected:
  // The title is the same for every id, so only the id tells which call wrote an event.
  protocol::response::Created created(const std::string& id) {
    protocol::response::Created answer;
    answer.session.session_id = id;
    answer.session.title = "Tidy the upload retries";
    return answer;
  }
  // Reads the stored log back and keeps the TaskStarted payloads in log order. A failed read marks
  // the test failed but still returns an empty list.
  std::vector<records::TaskStarted> tasks_in(const std::string& id) {
    auto events = run(store::read_session_events(id));
    EXPECT_TRUE(events) << events.error();
    std::vector<records::TaskStarted> out;
    // The conditional yields a temporary vector, which the range-for keeps alive for the whole
    // loop.
    for (const auto& event : events ? *events : std::vector<records::AgentEvent>{}) {
      if (const auto* task = std::get_if<records::TaskStarted>(&event.payload))
        out.push_back(*task);
    }
    return out;
  }
};

TEST_F(TaskLog, ATaskCreatedFromABotsChatIsNotedInThatChatOnly) {
  const auto folder = add_bot("b1", "Scout");
  add_session("chat", records::ApprovalPolicy::Auto, std::nullopt, folder);
  add_session("plain");

  run(note_started_task("chat", created("task-1"), sink()));
  run(note_started_task("plain", created("task-2"), sink()));
  // The result is dropped: an unknown session must simply leave the logs read below untouched.
  run(note_started_task("no-such-session", created("task-3"), sink()));

  auto noted = tasks_in("chat");
  // An assertion, since the lines below index the first entry.
  ASSERT_EQ(noted.size(), 1u);
  EXPECT_EQ(noted[0].task_id, "task-1");
  EXPECT_EQ(noted[0].title, "Tidy the upload retries");
  EXPECT_TRUE(tasks_in("plain").empty());
  // The chat's view is told at once.
  bool shown = false;
  for (const auto& event : emitted("agent_event"))
    shown |= event["sessionId"] == "chat" && event["payload"]["type"] == "task_started";
  EXPECT_TRUE(shown);
}

}  // namespace
}  // namespace nolm::orchestration
