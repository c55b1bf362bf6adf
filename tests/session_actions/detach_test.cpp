// Detaching a session drops what it owed its parent (the reports for a
// parent on another machine, a hand-over note not yet taken) before its
// entry loses the links, and touches nothing when those cannot be read.
#include <gtest/gtest.h>

#include "bots/handoffs.h"
#include "session_actions/session_commands.h"
#include "store/index_support.h"

namespace nolm::session_actions {
namespace {

using store::testing::by_id;
using store::testing::family;
using store::testing::IndexTest;

class DetachTest : public IndexTest {};

TEST_F(DetachTest, DropsReportsAndHandOverThenClearsTheLinks) {
  seed(family({
      {"bot"},
      {"task", "bot", "bot", false, true},
      {"sub", "task", nullptr, false, true},
  }));
  store::testing::write_file_in(home(), "parent-reports.json", R"({
  "owed": ["task", "keep"],
  "pending": [{"id": "r1", "child": "task", "parent": "p", "title": "t", "text": "done"}],
  "acts": [{"id": "a1", "child": "keep", "task": "x", "title": "t", "text": "merged", "merged": 3}],
  "zNewer": true
})");
  bots::add_handoff_piece("task", "first note");
  bots::add_handoff_piece("task", "second note");

  auto detached = run(detach_entry("task"));
  ASSERT_TRUE(detached && *detached) << (detached ? "none" : detached.error());
  EXPECT_FALSE((*detached)->parent_session_id || (*detached)->adopted_by || (*detached)->hidden);
  EXPECT_TRUE(by_id(sessions_now(), "sub").hidden);
  EXPECT_EQ(store::testing::read_file(home() / "parent-reports.json"), R"({
  "owed": [
    "keep"
  ],
  "pending": [],
  "acts": [
    {
      "id": "a1",
      "child": "keep",
      "task": "x",
      "title": "t",
      "text": "merged",
      "merged": 3
    }
  ]
})");
  EXPECT_EQ(bots::take_handoff_piece("task"), "second note");  // the first was taken
  EXPECT_FALSE(run(detach_entry("nobody")).value());
}

TEST_F(DetachTest, StopsWhenTheReportsCannotBeRead) {
  seed(family({{"bot"}, {"task", "bot", nullptr, false, true}}));
  store::testing::write_file_in(home(), "parent-reports.json", "{\"owed\": [");
  std::string before = index_text();
  auto detached = run(detach_entry("task"));
  ASSERT_FALSE(detached);
  EXPECT_EQ(
      detached.error().rfind("could not parse " + (home() / "parent-reports.json").string(), 0), 0u)
      << detached.error();
  EXPECT_EQ(index_text(), before);
}

}  // namespace
}  // namespace nolm::session_actions
