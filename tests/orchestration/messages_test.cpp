// Messages between real sessions of the fake Claude Code: the header lines
// of each kind of sender, the refusals, the bot chat really meant, queued
// delivery, and the guard on two bots talking to each other.

#include "orchestration/messages.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "bots/bot_list.h"
#include "live_sessions_support.h"
#include "orchestration/message_sender.h"
#include "store/session_index.h"
#include "store/session_queries.h"

namespace nolm::orchestration {
namespace {

using testing::run;

// Test fixture for messages between sessions. A test creates its sessions with new_session, sends
// with send() or request(), and then reads the target's user texts to see what arrived and under
// which header. Several tests reuse one target, so they wait for its turn to end before the next
// send; a message to a running session would be queued instead.
class MessagesTest : public testing::LiveSessionsTest {
 protected:
  // Calls send_session_message directly, so no connection's caller plays a part: the sender is the
  // session id in from, or a ready-made record in sender. It returns without waiting for delivery,
  // and callers poll the target's texts themselves.
  Result<protocol::response::Sent> send(const std::string& to, const std::string& prompt,
                                        std::optional<std::string> from = std::nullopt,
                                        std::optional<records::MessageSender> sender = {}) {
    return run(send_session_message(to, prompt, std::move(from), std::move(sender), sink()));
  }
  // Sends through the request arm and waits until the target has answered.
  std::string request(const std::string& to, const std::string& prompt, const std::string& from,
                      const std::string& answered_by) {
    auto context = ctx();
    auto answer = run(handle_request(context, protocol::SendMessage{to, prompt, from}));
    // A refusal comes back as its error text and skips the wait, so a test can compare either
    // outcome with a plain string.
    if (std::holds_alternative<protocol::response::Error>(answer)) return error_of(answer);
    // Waiting for the end of the turn lets the next request find this session idle. answered_by
    // can differ from to, since a message to an older bot chat lands in the newest one.
    EXPECT_TRUE(eventually([&] {
      return !user_texts(answered_by).empty() && !run(engine::is_turn_running(answered_by));
    }));
    return "sent";
  }
  // Gives an empty string for a session without user texts, so polling before anything has arrived
  // just compares unequal instead of calling back() on an empty vector.
  std::string last_text(const std::string& id) {
    auto texts = user_texts(id);
    return texts.empty() ? "" : texts.back();
  }
};

TEST_F(MessagesTest, EachSenderKindArrivesWithItsHeaderLine) {
  const std::string bot_path = add_bot("b1", "Ada");
  new_session("to");
  new_session("from");  // titled "first" by its first prompt
  new_session("ada-chat", bot_path);
  new_session("routine", bot_path);
  // This session runs in Ada's folder just as ada-chat does. The routine_run mark is what turns
  // its header from bot to routine, and its own title is shown in place of the bot's name.
  change_entry("routine", [](records::SessionIndexItem& e) {
    e.routine_run = "run-1";
    e.title = "Morning check";
  });

  // An unknown from is no error: the text arrives without a header. A given sender record needs no
  // local session, and its machine and ask fields add the "on laptop" part and the request for an
  // answer.
  struct Case {
    std::optional<std::string> from;
    std::optional<records::MessageSender> sender;
    std::string arrived;
  } cases[] = {
      {std::nullopt, std::nullopt, "plain"},
      {"from", std::nullopt, "[message from the Nolm session \"first\" (from)]\n\nplain"},
      {"ada-chat", std::nullopt, "[message from the Nolm bot \"Ada\" (ada-chat)]\n\nplain"},
      {"routine", std::nullopt,
       "[message from the Nolm routine \"Morning check\" (routine)]\n\nplain"},
      {"not-a-session", std::nullopt, "plain"},
      {std::nullopt,
       records::MessageSender{.session_id = "far",
                              .title = "Remote",
                              .machine = "laptop",
                              .bot_id = "bx",
                              .ask = true},
       "[message from the Nolm bot \"Remote\" (far) on laptop; it asks for an answer: end your "
       "turn with it, written for that bot, and Nolm passes it back]\n\nplain"},
  };
  for (const auto& c : cases) {
    auto sent = send("to", "plain", c.from, c.sender);
    ASSERT_TRUE(sent) << sent.error();
    // All cases share one target. Neighbouring cases expect different texts, so this wait cannot
    // be met by the message of the case before.
    ASSERT_TRUE(eventually([&] { return last_text("to") == c.arrived; }))
        << c.from.value_or("-") << ": " << last_text("to");
    // Without this the next case could reach a session in mid-turn and be queued.
    ASSERT_TRUE(eventually([&] { return !run(engine::is_turn_running("to")); }));
  }
  // The stored record keeps the sender.
  for (const auto& event : logged("to")) {
    // The log holds other kinds of events as well; for those get_if gives null and the loop passes
    // on.
    const auto* user = std::get_if<records::UserMessage>(&event.payload);
    if (user && user->text.starts_with("[message from the Nolm bot \"Ada\"")) {
      ASSERT_TRUE(user->from);
      EXPECT_EQ(user->from->bot_id, "b1");
      EXPECT_EQ(user->from->hop, std::nullopt) << "the target is no bot's chat: no guard";
    }
  }
}

// The proven caller is who a message comes from, whatever the payload
// names; a caller held at the strictest mode speaks for nobody; only a client outside every session
// (the user at a terminal) is taken at its word.
TEST_F(MessagesTest, TheConnectionsCallerIsTheSenderWhateverThePayloadNames) {
  const std::string bot_path = add_bot("b1", "Ada");
  new_session("to");
  new_session("from");  // titled "first" by its first prompt
  new_session("ada-chat", bot_path);
  // The payload names ada-chat in each case and only the caller changes. A proven "from" wins over
  // it, a strictest caller without a session gets no header at all, and with neither of them the
  // payload's ada-chat is used.
  struct Case {
    std::optional<std::string> proven;
    bool strictest;
    std::string arrived;
  } cases[] = {
      {"from", false, "[message from the Nolm session \"first\" (from)]\n\nplain"},
      {std::nullopt, true, "plain"},
      {std::nullopt, false, "[message from the Nolm bot \"Ada\" (ada-chat)]\n\nplain"},
  };
  for (const auto& c : cases) {
    auto context = ctx();
    // Set by hand here, in place of what a connection would have established about its client.
    context.caller.session_id = c.proven;
    context.caller.strictest = c.strictest;
    auto answer = run(handle_request(context, protocol::SendMessage{"to", "plain", "ada-chat"}));
    ASSERT_FALSE(std::holds_alternative<protocol::response::Error>(answer)) << error_of(answer);
    ASSERT_TRUE(eventually([&] { return last_text("to") == c.arrived; })) << last_text("to");
    ASSERT_TRUE(eventually([&] { return !run(engine::is_turn_running("to")); }));
  }
}

TEST_F(MessagesTest, RefusalsChangeNothing) {
  const std::string bot_path = add_bot("b1", "Ada");
  new_session("s1");
  new_session("chat-old", bot_path);
  // Created after chat-old in the same bot folder, which makes it the chat that messages to
  // chat-old resolve to.
  new_session("chat-new", bot_path);
  struct Case {
    std::string to, prompt;
    std::optional<std::string> from;
    std::string error;
  } cases[] = {
      {"s1", " \n\t ", "chat-new", "a message needs some text"},
      {"nobody", "hi", std::nullopt, "no session nobody"},
      {"s1", "hi", "s1", "a session cannot send a message to itself"},
      // The older chat resolves to the newest, which is the sender itself.
      {"chat-old", "hi", "chat-new", "a session cannot send a message to itself"},
  };
  for (const auto& c : cases) {
    auto sent = send(c.to, c.prompt, c.from);
    ASSERT_FALSE(sent) << c.to;
    EXPECT_EQ(sent.error(), c.error);
  }
  // One text is what new_session itself leaves behind, so a count of 1 means that none of the
  // refused messages arrived.
  EXPECT_EQ(user_texts("s1").size(), 1u);
  EXPECT_EQ(user_texts("chat-new").size(), 1u);
}

TEST_F(MessagesTest, AnOlderBotChatIsReachedThroughTheNewest) {
  const std::string bot_path = add_bot("b1", "Ada");
  new_session("chat-old", bot_path);
  new_session("chat-settled", bot_path);
  new_session("chat-new", bot_path);
  // Archiving exempts a chat from the redirect: it is neither the newest chat nor passed over in
  // favour of it.
  change_entry("chat-settled", [](records::SessionIndexItem& e) { e.archived = true; });

  ASSERT_TRUE(send("chat-old", "for the bot"));
  EXPECT_TRUE(eventually([&] { return last_text("chat-new") == "for the bot"; }));
  // Only its own first prompt is there; the message went to chat-new and was not delivered twice.
  EXPECT_EQ(user_texts("chat-old").size(), 1u);
  // A settled chat is addressed as it is.
  ASSERT_TRUE(send("chat-settled", "for the old one"));
  EXPECT_TRUE(eventually([&] { return last_text("chat-settled") == "for the old one"; }));
}

TEST_F(MessagesTest, AMessageToASessionMidTurnIsQueued) {
  new_session("s1");
  auto first = send("s1", "hang");
  ASSERT_TRUE(first) << first.error();
  EXPECT_FALSE(first->queued);
  // The second send has to find the turn running. Sent too early, it could start a turn of its own
  // and would not be reported as queued.
  ASSERT_TRUE(eventually([&] { return run(engine::is_turn_running("s1")); }));
  auto second = send("s1", "later");
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(second->queued);
  EXPECT_FALSE(echoed("s1", "later")) << "no second turn while the first runs";
}

TEST_F(MessagesTest, ARoutineThatMessagesItsBotsChatHasReplied) {
  const std::string bot_path = add_bot("b1", "Ada");
  new_session("chat", bot_path);
  new_session("run-a", bot_path);
  new_session("run-b", bot_path);
  new_session("elsewhere");
  for (const char* id : {"run-a", "run-b"}) {
    change_entry(id, [](records::SessionIndexItem& e) { e.routine_run = "r"; });
  }
  // run-a writes to the chat of the bot it runs for, which counts as its reply. run-b writes to a
  // session outside the bot, which does not.
  ASSERT_TRUE(send("chat", "all quiet", "run-a"));
  ASSERT_TRUE(send("elsewhere", "hello", "run-b"));
  EXPECT_TRUE(routines::take_messaged_session("run-a"));
  EXPECT_FALSE(routines::take_messaged_session("run-b"));
  // A sender record the caller gives is never a routine's reply.
  records::MessageSender given{.session_id = "run-b", .title = "R", .routine = true};
  // run-b was still unmarked at the check above, so a mark found after this send could only come
  // from the given record, even though it names run-b and sets routine.
  ASSERT_TRUE(send("chat", "given", std::nullopt, given));
  EXPECT_FALSE(routines::take_messaged_session("run-b"));
}

// Two bots with one chat each. The ids "ada" and "bea" are also what the tests below hand to
// check_bot_message, so messages counted there and messages sent between the chats fall on the
// same pair.
class BotTalkTest : public MessagesTest {
 protected:
  BotTalkTest() {
    new_session("ada-chat", add_bot("ada", "Ada"));
    new_session("bea-chat", add_bot("bea", "Bea"));
  }
};

TEST_F(BotTalkTest, TheFifthHopIsRefusedWithANoticeForTheSender) {
  const char* depth =
      "not sent: this exchange between bots is already 4 messages deep, Nolm's limit. Stop "
      "messaging and tell the user what is still open; their next message starts a new exchange.";
  EXPECT_EQ(request("bea-chat", "one", "ada-chat", "bea-chat"), "sent");
  EXPECT_EQ(request("ada-chat", "two", "bea-chat", "ada-chat"), "sent");
  EXPECT_EQ(request("bea-chat", "three", "ada-chat", "bea-chat"), "sent");
  EXPECT_EQ(request("ada-chat", "four", "bea-chat", "ada-chat"), "sent");
  // The four messages before took hops 1 to 4 of one exchange. This would be hop 5, so it is
  // refused and the error text is the answer.
  EXPECT_EQ(request("bea-chat", "five", "ada-chat", "bea-chat"), depth);

  // Chain and hop travel with each message.
  std::vector<uint32_t> hops;
  std::optional<std::string> chain;
  for (const char* id : {"bea-chat", "ada-chat"}) {
    for (const auto& event : logged(id)) {
      const auto* user = std::get_if<records::UserMessage>(&event.payload);
      // Skips prompts that came from no session, such as each chat's first one.
      if (!user || !user->from) continue;
      // A missing hop is recorded as 0, which would make the comparison with 1 to 4 fail.
      hops.push_back(user->from->hop.value_or(0));
      if (!chain) chain = user->from->chain;
      EXPECT_EQ(user->from->chain, chain);
    }
  }
  // The logs are read one chat after the other, giving 1 and 3 from Bea's and then 2 and 4 from
  // Ada's, so they are sorted before comparing.
  std::ranges::sort(hops);
  EXPECT_EQ(hops, (std::vector<uint32_t>{1, 2, 3, 4}));
  EXPECT_EQ(notices("ada-chat"),
            (std::vector<std::string>{"Nolm stopped Ada messaging Bea: they had gone back and "
                                      "forth 4 times. A message from you starts fresh."}));
  EXPECT_TRUE(notices("bea-chat").empty());
  // The last text is still the third message: "five" never reached Bea.
  EXPECT_EQ(last_text("bea-chat"), "[message from the Nolm bot \"Ada\" (ada-chat)]\n\nthree");

  // The user's next message starts a new exchange.
  ASSERT_TRUE(send("ada-chat", "carry on"));
  ASSERT_TRUE(eventually([&] { return !run(engine::is_turn_running("ada-chat")); }));
  EXPECT_EQ(request("bea-chat", "five", "ada-chat", "bea-chat"), "sent");
  // fresh will point into this vector, so it has to be kept in a local that outlives the checks
  // below.
  const auto events = logged("bea-chat");
  const records::UserMessage* fresh = nullptr;
  for (const auto& event : events) {
    // Overwritten at each user message, so the last one in the log remains.
    if (const auto* user = std::get_if<records::UserMessage>(&event.payload)) fresh = user;
  }
  ASSERT_TRUE(fresh && fresh->from);
  EXPECT_EQ(fresh->from->hop, 1u);
  EXPECT_NE(fresh->from->chain, chain);
}

// Outside an exchange every message starts one of its own; inside one the
// same text to the same bot again is refused without a notice.
TEST_F(BotTalkTest, ARepeatIsRefusedWithoutANotice) {
  const size_t before = user_texts("bea-chat").size();
  EXPECT_EQ(request("bea-chat", "status?", "ada-chat", "bea-chat"), "sent");
  // Not a repeat, although the text is the same: no bot has written to Ada's chat yet, so each
  // send opens a new exchange at hop 1.
  EXPECT_EQ(request("bea-chat", "status?", "ada-chat", "bea-chat"), "sent");
  std::vector<std::pair<std::string, uint32_t>> exchanges;
  for (const auto& event : logged("bea-chat")) {
    const auto* user = std::get_if<records::UserMessage>(&event.payload);
    if (user && user->from && user->from->chain && user->from->hop)
      exchanges.emplace_back(*user->from->chain, *user->from->hop);
  }
  ASSERT_EQ(exchanges.size(), 2u);
  EXPECT_NE(exchanges[0].first, exchanges[1].first) << "two exchanges";
  EXPECT_EQ(exchanges[0].second, 1u);
  EXPECT_EQ(exchanges[1].second, 1u);

  // Bea's message puts Ada's chat in its exchange.
  EXPECT_EQ(request("ada-chat", "how is it going?", "bea-chat", "ada-chat"), "sent");
  EXPECT_EQ(request("bea-chat", "fine", "ada-chat", "bea-chat"), "sent");
  // Spaces and line breaks around the text do not make it a different message.
  EXPECT_EQ(request("bea-chat", "  fine\n", "ada-chat", "bea-chat"),
            "not sent: you already sent \"Bea\" this same message in this exchange.");
  EXPECT_TRUE(notices("ada-chat").empty());
  // Two of "status?" and one "fine"; the refused repeat added nothing.
  EXPECT_EQ(user_texts("bea-chat").size(), before + 3);
}

TEST_F(BotTalkTest, TheTwentyFirstMessageInFiveMinutesIsRefused) {
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(5);
  // The clock reads now by reference, so adding to the variable moves the guard's time without any
  // sleeping.
  bots::set_bot_talk_clock_for_tests([&now] { return now; });
  for (int i = 0; i < 20; ++i) {
    // The direction alternates, which shows that both ways count towards one total for the pair.
    // Each message has an exchange id of its own, so neither the depth limit nor the repeat check
    // refuses the identical "m".
    ASSERT_EQ(bots::check_bot_message(i % 2 ? "ada" : "bea", i % 2 ? "bea" : "ada",
                                      "earlier-" + std::to_string(i), 1, "m"),
              bots::TalkVerdict::Allowed);
    // The sends fall at 0, 10, up to 190 seconds, and the clock stands at 200 when the loop ends,
    // so all 20 are still within the five minutes.
    now += std::chrono::seconds(10);
  }
  EXPECT_EQ(request("bea-chat", "one more", "ada-chat", "bea-chat"),
            "not sent: 20 messages between you and \"Bea\" in 5 minutes, Nolm's limit. Stop "
            "messaging \"Bea\" and tell the user what is still open.");
  EXPECT_EQ(notices("ada-chat"),
            (std::vector<std::string>{"Nolm stopped Ada messaging Bea: 20 messages between them "
                                      "in 5 minutes."}));
  now += std::chrono::seconds(101);  // the first message is now 300 s old
  // The send at second 0 has left the window and 19 remain. That this one passes also shows that
  // the refused message was not counted, as it would have made 20 again.
  EXPECT_EQ(request("bea-chat", "one more", "ada-chat", "bea-chat"), "sent");
}

// A stop notice that cannot be put into the sender's session is logged; the
// refusal answers the send all the same.
TEST_F(BotTalkTest, ANoticeThatCannotBePostedIsLogged) {
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(5);
  bots::set_bot_talk_clock_for_tests([&now] { return now; });
  // The clock stands still here, so all 20 messages share one moment and fill the limit.
  for (int i = 0; i < 20; ++i)
    ASSERT_EQ(bots::check_bot_message("ada", "bea", "earlier-" + std::to_string(i), 1, "m"),
              bots::TalkVerdict::Allowed);
  // An indexed session of Ada's whose log cannot be opened.
  auto ada = run(store::find_session("ada-chat"));
  // Two layers are checked before the double dereference below: the lookup may fail, or it may
  // succeed and find no entry.
  ASSERT_TRUE(ada && *ada);
  // A copy of Ada's entry under another id, so the index lists the session while no session was
  // ever started for it.
  records::SessionIndexItem ghost = **ada;
  ghost.session_id = "ghost-chat";
  ASSERT_TRUE(run(store::change_index([ghost](store::SessionList& list) {
    list.push_back(ghost);
    return store::IndexChange::Save;
  })));
  auto log_path = run(store::session_log_path("ghost-chat"));
  ASSERT_TRUE(log_path);
  // Creating a folder below the log's path makes the path itself a directory, so it cannot be
  // opened as a log file.
  std::filesystem::create_directories(*log_path / "in-the-way");
  auto bea = run(bots::bot_for_path(run(store::find_session("bea-chat")).value()->cwd));
  ASSERT_TRUE(bea);

  records::MessageSender sender{.session_id = "ghost-chat", .title = "Ada", .bot_id = "ada"};
  ::testing::internal::CaptureStderr();
  // Calls the guard directly, since ghost-chat is only an index entry and has no turn to send
  // from.
  auto refused = run(bot_guard("one more", sender, *bea, false, sink()));
  // Taken before the first assertion, so that a failing ASSERT cannot leave stderr captured.
  const std::string logged_text = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "not sent: 20 messages between you and \"Bea\" in 5 minutes, Nolm's limit. Stop "
            "messaging \"Bea\" and tell the user what is still open.");
  EXPECT_NE(logged_text.find("[bot guard notice err] "), std::string::npos) << logged_text;
}

// Only an index that cannot be read keeps the stop notice back: a sender
// the index does not list still gets it.
TEST_F(BotTalkTest, ASenderWithoutAnIndexEntryStillGetsTheStopNotice) {
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(5);
  bots::set_bot_talk_clock_for_tests([&now] { return now; });
  for (int i = 0; i < 20; ++i)
    ASSERT_EQ(bots::check_bot_message("ada", "bea", "earlier-" + std::to_string(i), 1, "m"),
              bots::TalkVerdict::Allowed);
  auto bea = run(bots::bot_for_path(run(store::find_session("bea-chat")).value()->cwd));
  ASSERT_TRUE(bea);
  // No index entry has this id. The notice can rely only on the record and on the log, which
  // notices() reads back below.
  records::MessageSender sender{.session_id = "unlisted-chat", .title = "Ada", .bot_id = "ada"};
  ASSERT_FALSE(run(bot_guard("one more", sender, *bea, false, sink())));
  EXPECT_EQ(notices("unlisted-chat"),
            (std::vector<std::string>{"Nolm stopped Ada messaging Bea: 20 messages between them "
                                      "in 5 minutes."}));
}

TEST_F(BotTalkTest, TheSenderRecordOfABotsChatIsTheBot) {
  auto sender = run(build_message_sender("ada-chat"));
  ASSERT_TRUE(sender);
  // The bot's name stands in for the session's own title, which is why headers say "Ada" for this
  // chat.
  EXPECT_EQ(sender->title, "Ada");
  EXPECT_EQ(sender->bot_id, "ada");
  // No id and an unknown id both yield no sender, the case in which a message arrives without a
  // header line.
  EXPECT_FALSE(run(build_message_sender(std::nullopt)));
  EXPECT_FALSE(run(build_message_sender("unknown")));
}

}  // namespace
}  // namespace nolm::orchestration
