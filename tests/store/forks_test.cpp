// Forks: the branch reported for a session, and the events copied into a
// fork's log.

#include "store/forks.h"

#include <gtest/gtest.h>

namespace nolm::store {
namespace {

using records::AgentEvent;
using records::ImageRef;

// Checks which branch name a session reports and how events copied into a fork are rewritten. The
// branch is the live name or, failing that, the recorded one. The rewrite works in place on a list
// of events, and a copy taken beforehand shows what has to stay the same. A path moves only when
// the old root matches whole leading components of it.
TEST(SessionBranch, LiveNameOnlyWhileTheWorktreeStands) {
  records::SessionIndexItem item;
  item.branch = "nolm/recorded";
  struct Case {
    const char* name;
    bool removed;
    std::optional<std::string_view> live;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"live name", false, "nolm/live", "nolm/live"},
      {"empty live name", false, "", "nolm/recorded"},
      {"no live name", false, std::nullopt, "nolm/recorded"},
      {"worktree removed", true, "nolm/live", "nolm/recorded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    item.worktree_removed = c.removed;
    EXPECT_EQ(session_branch(item, c.live), c.expected);
  }
  // With no recorded name to fall back on, an empty live name gives no branch at all, not an empty
  // one.
  item.branch.reset();
  EXPECT_EQ(session_branch(item, ""), std::nullopt);
}

// Fills the fields around the payload with values that differ from the defaults, so a field that
// the rewrite resets shows up in the comparison.
AgentEvent event(records::AgentEventPayload payload) {
  AgentEvent e;
  e.id = "e1";
  e.session_id = "old";
  e.seq = 9;
  e.ts = "2026-01-01T00:00:00.000Z";
  e.turn_id = "t1";
  e.payload = std::move(payload);
  return e;
}

TEST(RebaseForkedEvents, MovesSessionCwdAndImagePathsUnderTheOldRoot) {
  records::UserMessage without_cwd{.text = "a"};
  without_cwd.images = {ImageRef{"/w/app/shots/a.png", std::nullopt, "image/png"},
                        ImageRef{"/w/application/b.png", std::nullopt, std::nullopt},
                        ImageRef{std::nullopt, "https://x/c.png", std::nullopt},
                        ImageRef{"/elsewhere/d.png", std::nullopt, std::nullopt},
                        ImageRef{"/w//app/./e.png", std::nullopt, std::nullopt}};
  records::UserMessage with_cwd{.text = "b", .cwd = "/w/app/sub"};
  with_cwd.images = {ImageRef{"/w/app/f.png", std::nullopt, std::nullopt}};
  records::ToolCallCompleted done{.call_id = "c"};
  done.result.images = {ImageRef{"/w/app/out/g.png", std::nullopt, std::nullopt}};
  // The input names a path under the old root, yet this payload has to come out unchanged: a
  // tool's input is not rewritten, while the images of a tool's result are.
  records::ToolCallStarted started{.call_id = "c", .name = "Read", .input = {{"path", "/w/app/x"}}};

  std::vector<AgentEvent> events = {event(without_cwd), event(with_cwd), event(done),
                                    event(started)};
  const std::vector<AgentEvent> before = events;
  // The old root ends in a slash, which must not hinder the match: /w/app/shots/a.png still
  // becomes /w/app-fork/shots/a.png.
  rebase_forked_events(events, "fork", "/w/app/", "/w/app-fork", "/w/app-fork");

  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].session_id, "fork");
    EXPECT_EQ(events[i].id, before[i].id);
    EXPECT_EQ(events[i].seq, before[i].seq);
    EXPECT_EQ(events[i].ts, before[i].ts);
    EXPECT_EQ(events[i].turn_id, before[i].turn_id);
  }
  const auto& first = std::get<records::UserMessage>(events[0].payload);
  // This message had no cwd, so it receives the fork's.
  EXPECT_EQ(first.cwd, "/w/app-fork");
  EXPECT_EQ(first.images[0].path, "/w/app-fork/shots/a.png");
  EXPECT_EQ(first.images[0].mime_type, "image/png");
  EXPECT_EQ(first.images[1].path, "/w/application/b.png");  // a prefix of the text only
  EXPECT_EQ(first.images[2], std::get<records::UserMessage>(before[0].payload).images[2]);
  EXPECT_EQ(first.images[3].path, "/elsewhere/d.png");
  // The doubled slash and the dot do not hide the old root: /w//app/./e.png is treated as
  // /w/app/e.png.
  EXPECT_EQ(first.images[4].path, "/w/app-fork/e.png");

  const auto& second = std::get<records::UserMessage>(events[1].payload);
  EXPECT_EQ(second.cwd, "/w/app/sub");  // kept, while its images still move
  EXPECT_EQ(second.images[0].path, "/w/app-fork/f.png");

  EXPECT_EQ(std::get<records::ToolCallCompleted>(events[2].payload).result.images[0].path,
            "/w/app-fork/out/g.png");
  EXPECT_EQ(events[3].payload, before[3].payload);
}

}  // namespace
}  // namespace nolm::store
