// A bot's tasks as its summary lists them.
#include <gtest/gtest.h>

#include "json/codec.h"
#include "orchestration/bot_requests.h"

namespace nolm::orchestration {
namespace {

TEST(SummarizeBotTasks, OneTaskPerSessionInOrder) {
  EXPECT_TRUE(summarize_bot_tasks({}).empty());
  std::vector<records::SessionIndexItem> sessions(3);
  const records::SessionStatus statuses[] = {records::SessionStatus::InProgress,
                                             records::SessionStatus::Idle,
                                             records::SessionStatus::Completed};
  for (int i = 0; i < 3; ++i) {
    sessions[i].session_id = "s" + std::to_string(i);
    sessions[i].title = "T" + std::to_string(i);
    sessions[i].project_path = "/p" + std::to_string(i);
    sessions[i].status = statuses[i];
  }
  sessions[0].branch = "nolm/one";
  auto tasks = summarize_bot_tasks(sessions);
  ASSERT_EQ(tasks.size(), 3u);
  // The client's form: "branch" null when there is none.
  EXPECT_EQ(
      json::to_string(tasks),
      R"([{"sessionId":"s0","title":"T0","projectPath":"/p0","branch":"nolm/one","working":true},)"
      R"({"sessionId":"s1","title":"T1","projectPath":"/p1","branch":null,"working":false},)"
      R"({"sessionId":"s2","title":"T2","projectPath":"/p2","branch":null,"working":false}])");
}

}  // namespace
}  // namespace nolm::orchestration
