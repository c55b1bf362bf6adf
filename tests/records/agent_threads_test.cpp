// Each agent program's own conversation id in a session moved between
// them, and the single `threadId` that entries written before kept.

#include "records/agent_threads.h"

#include <gtest/gtest.h>

namespace nolm::records {
namespace {

using Kind = HarnessKind::Kind;
using Threads = std::map<std::string, std::string>;

SessionIndexItem on(Kind harness, std::optional<std::string> thread = std::nullopt) {
  SessionIndexItem item;
  item.session_id = "s1";
  item.harness = harness;
  item.thread_id = std::move(thread);
  return item;
}

TEST(AgentThreads, EachAgentGetsItsOwnConversationBack) {
  SessionIndexItem item = on(Kind::Codex);
  set_current_thread(item, "codex-1");
  move_threads_to(item, Kind::OpenCode, true);
  item.harness = Kind::OpenCode;
  EXPECT_EQ(item.thread_id, std::nullopt) << "a first move starts afresh";
  set_current_thread(item, "ses_1");
  move_threads_to(item, Kind::Codex, true);
  item.harness = Kind::Codex;
  EXPECT_EQ(item.thread_id, "codex-1");
  EXPECT_EQ(item.agent_threads, (Threads{{"codex", "codex-1"}, {"opencode", "ses_1"}}));
  EXPECT_EQ(own_thread(item, Kind::OpenCode), "ses_1");
  EXPECT_EQ(own_thread(item, Kind::Fx), std::nullopt);
}

TEST(AgentThreads, AnOlderEntrysThreadBelongsToTheAgentThatWroteIt) {
  struct Case {
    const char* what;
    SessionIndexItem item;
    bool current_worked;
    Threads filed;
  };
  SessionIndexItem plain = on(Kind::Codex, "t1");
  // Moved from Codex to OpenCode by a version that kept one id: OpenCode
  // never started, so the id is still Codex's.
  SessionIndexItem moved = on(Kind::OpenCode, "t1");
  moved.switched = true;
  moved.other_agents = {Kind::Codex};
  const std::vector<Case> cases = {
      {"never moved", plain, false, {{"codex", "t1"}}},
      {"moved, and no turn since", moved, false, {{"codex", "t1"}}},
      {"moved, and a turn since", moved, true, {{"opencode", "t1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SessionIndexItem item = c.item;
    move_threads_to(item, Kind::Pi, c.current_worked);
    EXPECT_EQ(item.agent_threads, c.filed);
    EXPECT_EQ(item.thread_id, std::nullopt);
  }
  // The moved entry's first OpenCode start keeps Codex's id for a move back.
  SessionIndexItem started = moved;
  set_current_thread(started, "ses_2");
  EXPECT_EQ(started.agent_threads, (Threads{{"codex", "t1"}, {"opencode", "ses_2"}}));
  EXPECT_EQ(started.thread_id, "ses_2");
}

TEST(AgentThreads, TheIdsAreStoredInTheIndexEntry) {
  SessionIndexItem item = on(Kind::Codex, "t1");
  item.created = item.modified = "c";
  item.agent_threads = {{"codex", "t1"}, {"fx", "f1"}};
  auto text = write_session_index_item(item);
  EXPECT_NE(text.find(R"("agentThreads":{"codex":"t1","fx":"f1"})"), std::string::npos) << text;
  auto back = read_session_index_item(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, item);
  item.agent_threads.clear();
  EXPECT_EQ(write_session_index_item(item).find("agentThreads"), std::string::npos);
}

}  // namespace
}  // namespace nolm::records
