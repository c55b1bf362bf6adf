// The nolm client against the real headless server in a real repository:
// `session new`, `ls` and `send`, a child made from inside a session, and
// the client's output streams.
#include "cli_server_fixture.h"

namespace nolm::server {
namespace {

class CliSessions : public CliServer {
 protected:
  json entry(const std::string& id) {
    auto found = find(id);
    return found ? *found : json(nullptr);
  }
  // Waits until the session's turns have ended: idle twice 300 ms apart, as
  // a queued message starts a turn of its own after the one it waited for.
  bool settled(const std::string& id) {
    int seen = 0;
    return eventually([&] { return (seen = idle(id) ? seen + 1 : 0) == 2; }, 60s, 300ms);
  }
};

TEST_F(CliSessions, NewPrintsTheIdAloneAndLsListsIt) {
  auto none = nolm({"session", "ls"});
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "No sessions.\n");

  auto made = nolm({"session", "new", "--title", "Tidy the upload retries", "fix the retries"});
  ASSERT_EQ(made.status, 0) << made.err << server_->stderr_text();
  ASSERT_FALSE(made.out.empty());
  const std::string id = made.out.substr(0, made.out.size() - 1);
  EXPECT_EQ(made.out, id + "\n");
  EXPECT_EQ(id.size(), 36u) << made.out;
  EXPECT_EQ(made.err.rfind("Started \"Tidy the upload retries\" in worktree ", 0), 0u) << made.err;

  auto rows = nolm({"session", "ls", "--all"});
  EXPECT_EQ(rows.status, 0) << rows.err;
  EXPECT_EQ(rows.out.rfind(id + "  ", 0), 0u) << rows.out;
  EXPECT_NE(rows.out.find("Tidy the upload retries"), std::string::npos) << rows.out;
  auto session = entry(id);
  ASSERT_TRUE(session.is_object());
  EXPECT_TRUE(session["branch"].is_string()) << session.dump();
  EXPECT_FALSE(session.contains("machine")) << session.dump();
  EXPECT_FALSE(session.contains("held")) << session.dump();
}

// The fake agent makes no worktree of its own, so messages go to a session
// in the project's folder.
TEST_F(CliSessions, SendIsQueuedMidTurnAndDeliveredWhenIdle) {
  auto made = nolm({"session", "new", "--no-worktree", "slow 1500"});
  ASSERT_EQ(made.status, 0) << made.err << server_->stderr_text();
  const std::string id = made.out.substr(0, made.out.size() - 1);
  EXPECT_NE(made.err.find(", no worktree"), std::string::npos) << made.err;
  // Mid-turn the message waits for the session.
  auto queued = nolm({"session", "send", id, "and the docs"});
  EXPECT_EQ(queued.status, 0) << queued.err << server_->stderr_text();
  EXPECT_EQ(queued.out, "");
  EXPECT_EQ(queued.err, "Queued — the session is mid-turn and will pick it up.\n");
  ASSERT_TRUE(settled(id));
  auto delivered = nolm({"session", "send", id, "one more thing"});
  EXPECT_EQ(delivered.status, 0) << delivered.err;
  EXPECT_EQ(delivered.out, "");
  EXPECT_EQ(delivered.err, "Delivered.\n");
}

TEST_F(CliSessions, ASessionMadeFromInsideASessionIsItsChild) {
  auto parent = nolm({"session", "new", "--no-worktree", "the parent"});
  ASSERT_EQ(parent.status, 0) << parent.err << server_->stderr_text();
  const std::string parent_id = parent.out.substr(0, parent.out.size() - 1);
  ASSERT_TRUE(settled(parent_id));

  auto child = nolm({"session", "new", "--no-worktree", "the child"}, parent_id);
  ASSERT_EQ(child.status, 0) << child.err << server_->stderr_text();
  const std::string child_id = child.out.substr(0, child.out.size() - 1);
  EXPECT_NE(child.err.find(", no worktree"), std::string::npos) << child.err;
  auto entry_of_child = entry(child_id);
  ASSERT_TRUE(entry_of_child.is_object());
  EXPECT_EQ(entry_of_child["parentSessionId"], parent_id) << entry_of_child.dump();
  auto rows = nolm({"session", "ls", "--all"});
  EXPECT_NE(rows.out.find("spawned by " + parent_id), std::string::npos) << rows.out;
}

}  // namespace
}  // namespace nolm::server
