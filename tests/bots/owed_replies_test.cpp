// Answers a bot's chat owes its askers, passed back when its turn ends: to
// the asking bot's newest chat or the asking session, each on its own, so
// that one asker that cannot be reached does not cost the others theirs.

#include <gtest/gtest.h>

#include "bots/chat_followups.h"
#include "bots_support.h"
#include "events/event_sink.h"

namespace nolm::bots {
namespace {

using testing::run;

// Drives answer_waiters with a message passer that records each call in passed_ instead of
// reaching a session, then reads the record for targets, order and sender fields. The passer is a
// coroutine holding a pointer to the fixture, so passed_ fills while run works through the call.
// passed_ keeps growing over a whole test, so a test that calls answer_waiters twice clears it in
// between.
class OwedRepliesTest : public testing::BotsTest {
 protected:
  struct Passed {
    std::string target;
    std::string text;
    records::MessageSender sender;
  };
  // Passes into every session but `failing`.
  PassMessage passer(std::string failing) {
    return [this, failing](std::string target, std::string text, records::MessageSender sender,
                           events::EventSink&) -> asio::awaitable<Result<>> {
      // Recorded before the failure check, so a target that fails still counts as an attempt. The
      // target is copied because the next line compares it; text and sender are moved.
      passed_.push_back({target, std::move(text), std::move(sender)});
      if (target == failing) co_return std::unexpected("no session " + target);
      co_return Result<>{};
    };
  }
  std::vector<Passed> passed_;
  events::EventSink sink_;
};

TEST_F(OwedRepliesTest, EachAskerIsAnsweredWhenAnotherFails) {
  Bot ada = make_bot("a", "Ada"), bea = make_bot("b", "Bea"), cy = make_bot("c", "Cy");
  save({ada, bea, cy});
  auto old_ada = item("ada-old", ada.path);
  auto new_ada = item("ada-new", ada.path, std::nullopt, "2026-01-02T10:00:00.000Z");
  index({old_ada, new_ada, item("bea", bea.path), item("cy", cy.path), item("plain", "/p")});
  // Ada's entry names her old chat, and the third has no bot id, so its session id is itself the
  // target. The last names a bot that was never saved, which leaves three calls from four entries.
  std::vector<OwedReply> owed = {
      {.session_id = "ada-old", .bot_id = "a", .chain = "x", .ask_id = {}, .hop = 2},
      {.session_id = "cy", .bot_id = "c", .chain = "y", .ask_id = {}, .hop = 1},
      {.session_id = "plain", .bot_id = {}, .chain = {}, .ask_id = {}, .hop = {}},
      {.session_id = "gone", .bot_id = "nobody", .chain = {}, .ask_id = {}, .hop = {}},
  };
  ::testing::internal::CaptureStderr();
  auto answered = run(answer_waiters("bea", owed, "done", sink_, passer("ada-new")));
  const std::string logged = ::testing::internal::GetCapturedStderr();
  // One failed pass does not fail the whole call. It shows on stderr alone, hence the capture
  // around the run.
  EXPECT_TRUE(answered);
  ASSERT_EQ(passed_.size(), 3u) << "an asker bot that is not found is skipped";
  EXPECT_EQ(passed_[0].target, "ada-new") << "the asking bot's newest chat";
  EXPECT_EQ(passed_[1].target, "cy");
  EXPECT_EQ(passed_[2].target, "plain");
  for (const auto& p : passed_) {
    EXPECT_EQ(p.text, "done");
    EXPECT_EQ(p.sender.session_id, "bea");
    EXPECT_EQ(p.sender.title, "Bea");
    EXPECT_EQ(p.sender.bot_id, "b");
    EXPECT_EQ(p.sender.reply, true);
  }
  EXPECT_EQ(passed_[0].sender.chain, "x");
  // The hop passed on is one more than the hop owed: 2 becomes 3. An entry with no hop, like the
  // third, stays without one.
  EXPECT_EQ(passed_[0].sender.hop, 3u);
  EXPECT_EQ(passed_[2].sender.hop, std::nullopt);
  EXPECT_NE(logged.find("[bot answer err] no session ada-new"), std::string::npos) << logged;

  passed_.clear();
  EXPECT_TRUE(run(answer_waiters("plain", owed, "done", sink_, passer(""))));
  EXPECT_TRUE(passed_.empty()) << "a session that is no bot's chat answers nobody";
}

}  // namespace
}  // namespace nolm::bots
