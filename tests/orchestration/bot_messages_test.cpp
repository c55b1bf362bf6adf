// Messages to bots through the request handler, with real chats of the fake
// Claude Code: a bot's first chat started in its folder with the framed
// message, its settings taken from a template session, two first messages
// making one chat, the refusals, asks answered back to the asking session,
// and the questions of other machines kept in "bot-answers.json".

#include "orchestration/bot_messages.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <thread>

#include "bots/bot_sessions.h"
#include "harness/binpath.h"
#include "live_sessions_support.h"
#include "orchestration/bindings.h"
#include "orchestration/request_handler.h"
#include "remote/bot_answers.h"
#include "runtime/runtime.h"
#include "support/no_agents.h"

namespace nolm::orchestration {
namespace {

using records::ApprovalPolicy;
using records::SessionIndexItem;
using testing::read_file;
using testing::run;
using testing::write_file;

// Fixture for messages to bots, run against the live chats of its base class. Tests send either
// through to_bot, which takes the request handler's path and yields a response, or through
// send_bot_message directly when they need a remote sender or two sends at once. They then read
// back the index, the chat logs and the answers file. Turns run in the background, so a test polls
// with eventually before it looks at a log.
class BotMessagesTest : public testing::LiveSessionsTest {
 protected:
  // Binding in the constructor puts it ahead of SetUp and of every test body.
  BotMessagesTest() { bind_orchestration(); }

  // Blocks until the handler has answered, which keeps the local context alive for the whole call.
  // Refusals come back as a response too, which error_of reads. Without a from the message has no
  // sender.
  protocol::Response to_bot(const std::string& bot, const std::string& prompt,
                            std::optional<std::string> from = std::nullopt, bool ask = false) {
    auto context = ctx();
    protocol::Request request = protocol::SendToBot{bot, prompt, std::move(from), ask};
    return run(handle_cli_request(context, request));
  }
  // Loads the index anew on each call, so a chat made a moment ago is seen. Folders are compared
  // with same_path and not as strings, and archived chats are counted as well.
  std::vector<records::SessionIndexItem> chats_in(const std::string& folder) {
    auto index = run(store::load_index());
    std::vector<records::SessionIndexItem> out;
    for (const auto& item : **index) {
      if (bots::same_path(item.cwd, folder)) out.push_back(item);
    }
    return out;
  }
  // True only says that no turn runs at this moment. A message whose turn has not begun yet looks
  // the same, so tests that wait for a turn to end also check the number of messages.
  bool idle(const std::string& id) { return !run(engine::is_turn_running(id)); }
  std::filesystem::path answers_file() { return home() / "bot-answers.json"; }
};

TEST_F(BotMessagesTest, AFirstMessageStartsTheBotsChatInItsFolderWithTheFramedText) {
  const std::string folder = add_bot("b1", "Ada");
  new_session("writer");  // titled "first"
  auto answer = to_bot("Ada", "hello there", "writer");
  auto sent = answer_as<protocol::response::BotSent>(answer);
  EXPECT_FALSE(sent.queued);
  EXPECT_EQ(sent.bot.name, "Ada");
  EXPECT_EQ(sent.bot.path, folder);

  auto chats = chats_in(folder);
  // ASSERT and not EXPECT, because the next line reads the first element.
  ASSERT_EQ(chats.size(), 1u);
  const auto& chat = chats[0];
  EXPECT_EQ(sent.bot.session_id, chat.session_id);
  EXPECT_EQ(chat.title, "Ada");
  // A UUID in text form has 8 digits, a hyphen, 4 digits and a hyphen before its version digit,
  // which puts that digit at index 14.
  EXPECT_EQ(chat.session_id[14], '7') << "a time-ordered id: " << chat.session_id;
  // No bot session yet: the writer's agent and model, but the mode "auto".
  EXPECT_EQ(chat.harness, records::HarnessKind(records::HarnessKind::Kind::ClaudeCode));
  EXPECT_EQ(chat.model, "opus");
  EXPECT_EQ(chat.permission_mode, ApprovalPolicy::Auto);
  // The answer can come before the chat has logged the message, so the log is polled before its
  // first entry is read.
  ASSERT_TRUE(eventually([&] { return !user_texts(chat.session_id).empty(); }));
  EXPECT_EQ(user_texts(chat.session_id)[0],
            "[message from the Nolm session \"first\" (writer)]\n\nhello there");
  EXPECT_FALSE(emitted("session_created").empty());
}

TEST_F(BotMessagesTest, TheRequestServerAnswersBotSentAndRefusals) {
  const std::string folder = add_bot("b1", "Ada");
  // The lower-case "ada" must find the bot named "Ada", and the answer carries the name as it is
  // stored.
  auto sent = over_socket({{"cmd", "send_to_bot"}, {"bot", "ada"}, {"prompt", "over the wire"}});
  ASSERT_EQ(sent["status"], "bot_sent") << sent.dump();
  EXPECT_EQ(sent["queued"], false);
  EXPECT_EQ(sent["bot"]["name"], "Ada");
  auto chats = chats_in(folder);
  ASSERT_EQ(chats.size(), 1u);
  EXPECT_EQ(sent["bot"]["sessionId"], chats[0].session_id);
  // No sender: the message arrives without a header.
  ASSERT_TRUE(eventually([&] { return !user_texts(chats[0].session_id).empty(); }));
  EXPECT_EQ(user_texts(chats[0].session_id)[0], "over the wire");

  // The request names no sending session, so an ask has nowhere to return its answer and is
  // refused with the same text that the handler gives directly.
  auto refused =
      over_socket({{"cmd", "send_to_bot"}, {"bot", "Ada"}, {"prompt", "x"}, {"ask", true}});
  EXPECT_EQ(refused["status"], "error");
  EXPECT_EQ(refused["message"],
            "--ask needs a session to pass the answer back to: run it from one");
}

// Plan and "sonnet" differ from the "auto" mode and the "opus" model that a bot without sessions
// gets from the same writer, so the checks show which source was used.
TEST_F(BotMessagesTest, ANewChatTakesItsSettingsFromTheBotsNewestSession) {
  const std::string folder = add_bot("b1", "Ada");
  new_session("writer");
  // An earlier, settled chat of the bot: its mode and model win over the writer's.
  auto old = session("old-chat", ApprovalPolicy::Plan, std::nullopt, folder);
  old.model = "sonnet";
  // An archived chat still serves as the template but does not receive the message, which is why
  // the id checked below must be a new one.
  old.archived = true;
  old.created = "2026-01-03T00:00:00.000Z";
  add(old);
  // The bot is addressed by its id here; a name or an id finds it.
  auto sent = answer_as<protocol::response::BotSent>(to_bot("b1", "again", "writer"));
  ASSERT_TRUE(sent.bot.session_id);
  auto chat = entry(*sent.bot.session_id);
  EXPECT_NE(chat.session_id, "old-chat");
  EXPECT_EQ(chat.permission_mode, ApprovalPolicy::Plan);
  EXPECT_EQ(chat.model, "sonnet");
}

TEST_F(BotMessagesTest, TwoFirstMessagesAtOnceMakeOneChatAndTheSecondIsQueued) {
  const std::string folder = add_bot("b1", "Ada");
  auto& rt = runtime::Runtime::global();
  // Returns a future at once while the send runs on the runtime's executor. The prompt is captured
  // by value because the coroutine outlives this call.
  auto send = [&](std::string prompt) {
    return asio::co_spawn(
        rt.executor(),
        [prompt]() -> asio::awaitable<Result<protocol::response::BotSent>> {
          BotMessage message{.bot = "Ada", .prompt = prompt};
          co_return co_await send_bot_message(std::move(message), events::EventSink::global());
        },
        asio::use_future);
  };
  // Whichever takes the lock first starts the chat on a turn that never ends.
  auto first = send("hang");
  auto second = send("hang");
  // Both sends are started before either is waited for. Waiting for the first before starting the
  // second would put them in sequence and leave the race untested.
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  auto chats = chats_in(folder);
  ASSERT_EQ(chats.size(), 1u);
  EXPECT_EQ(a->bot.session_id, chats[0].session_id);
  EXPECT_EQ(b->bot.session_id, chats[0].session_id);
  // Exactly one of the two may be queued. Which one is not fixed, since either can take the lock
  // first.
  EXPECT_NE(a->queued, b->queued) << "one started the chat, the other waited behind it";
  EXPECT_TRUE(a->queued || b->queued);
}

TEST_F(BotMessagesTest, RefusalsComeBeforeAnythingIsSent) {
  const std::string ada = add_bot("b1", "Ada");
  add_bot("b2", "Bea");
  // A session in Ada's folder counts as Ada, and this is how the message sent from "ada-chat"
  // below is recognised as one to itself.
  new_session("ada-chat", ada);

  // Text made only of blanks and line breaks counts as empty.
  EXPECT_EQ(error_of(to_bot("Ada", "   \n")), "a message needs some text");
  EXPECT_EQ(error_of(to_bot("Nobody", "hi")), "no bot named \"Nobody\" — `nolm bot ls` lists them");
  EXPECT_EQ(error_of(to_bot("Ada", "hi", "ada-chat")), "a bot cannot message itself");
  EXPECT_EQ(error_of(to_bot("Bea", "hi", std::nullopt, true)),
            "--ask needs a session to pass the answer back to: run it from one");
  // An asking session that does not exist is refused like a missing one, since no answer could be
  // delivered to it.
  EXPECT_EQ(error_of(to_bot("Bea", "hi", "no-such-session", true)),
            "--ask needs a session to pass the answer back to: run it from one");
  // The refused asks to Bea must not have started a chat in her folder.
  EXPECT_TRUE(chats_in(home() / "bots" / "b2").empty());

  // An ask from another machine without an ask_id: there is no key under which the answer could be
  // kept, so it is refused.
  BotMessage remote{.bot = "Bea",
                    .prompt = "hi",
                    .ask = true,
                    .remote_sender = records::MessageSender{.session_id = "far", .title = "Far"}};
  auto old_machine = run(send_bot_message(remote, sink()));
  ASSERT_FALSE(old_machine);
  EXPECT_EQ(old_machine.error(),
            "--ask can't reach this machine from yours: update the Nolm server on the asking "
            "machine, which collects the answer");
  // A remote bot of the same id is still the bot itself.
  remote.ask = false;
  remote.remote_sender->bot_id = "b2";
  auto itself = run(send_bot_message(remote, sink()));
  ASSERT_FALSE(itself);
  EXPECT_EQ(itself.error(), "a bot cannot message itself");
}

// The bot must be found twice, once before the wait for its lock and once after it is taken. With
// the first lookup alone, the message would go to a bot that was deleted during the wait.
TEST_F(BotMessagesTest, ABotDeletedWhileTheMessageWaitedForItsLockIsNotWritten) {
  add_bot("b1", "Ada");
  const std::string kept = read_file(home() / "bots.json");
  auto& rt = runtime::Runtime::global();
  // Taking the bot's lock here makes the send below stop between its two lookups.
  auto held = run(bots::bot_lock("b1")->lock());
  auto pending = asio::co_spawn(
      rt.executor(),
      []() -> asio::awaitable<Result<protocol::response::BotSent>> {
        BotMessage message{.bot = "Ada", .prompt = "hi"};
        co_return co_await send_bot_message(std::move(message), events::EventSink::global());
      },
      asio::use_future);
  // If the file were emptied before the send had begun, the first lookup would fail with the "no
  // bot named" refusal and the test would not reach the case it is for.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // time to wait on the lock
  write_file(home() / "bots.json", "[]");
  // Has to come before pending.get(): the send needs this lock to finish, so waiting for it while
  // still holding the lock would never end.
  held.unlock();
  auto sent = pending.get();
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "bot Ada was just deleted");
  EXPECT_TRUE(chats_in(home() / "bots" / "b1").empty());
  // The lock was given back: the next message goes through.
  write_file(home() / "bots.json", kept);
  EXPECT_TRUE(run(send_bot_message(BotMessage{.bot = "Ada", .prompt = "hi"}, sink())));
}

TEST_F(BotMessagesTest, AnAskAnsweredByTheBotComesBackToTheAskingSession) {
  const std::string folder = add_bot("b1", "Ada");
  new_session("ada-chat", folder);
  new_session("asker");  // titled "first"
  auto sent = answer_as<protocol::response::BotSent>(to_bot("Ada", "what is 2+2?", "asker", true));
  EXPECT_EQ(sent.bot.session_id, "ada-chat");
  // new_session leaves one user message in the chat, so the ask is the second, at index 1.
  ASSERT_TRUE(eventually([&] { return user_texts("ada-chat").size() == 2; }));
  EXPECT_EQ(user_texts("ada-chat")[1],
            "[message from the Nolm session \"first\" (asker); it asks for an answer: end your "
            "turn with it, written for that bot, and Nolm passes it back]\n\nwhat is 2+2?");
  // The bot's turn ends with the fake's echo, which goes back as its reply.
  const std::string reply =
      "[reply from the Nolm bot \"Ada\" (ada-chat) to your question, passed back by Nolm; it "
      "needs no answer]\n\necho: " +
      user_texts("ada-chat")[1];
  ASSERT_TRUE(eventually([&] { return user_texts("asker").size() == 2; }))
      << user_texts("asker").size();
  EXPECT_EQ(user_texts("asker")[1], reply);
  // A message without --ask is answered to nobody.
  ASSERT_TRUE(eventually([&] { return idle("ada-chat") && idle("asker"); }));
  answer_as<protocol::response::BotSent>(to_bot("Ada", "just so you know", "asker"));
  // The count and the idle check are needed together: the chat is also idle before the turn for
  // the new message has begun.
  ASSERT_TRUE(eventually([&] { return user_texts("ada-chat").size() == 3 && idle("ada-chat"); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // time for a wrong answer
  EXPECT_EQ(user_texts("asker").size(), 2u);
}

TEST_F(BotMessagesTest, ABotsAskIsAnsweredIntoTheAskingBotsNewestChatWithinItsExchange) {
  const std::string ada = add_bot("b1", "Ada");
  const std::string bea = add_bot("b2", "Bea");
  new_session("ada-chat", ada);
  new_session("bea-old", bea);
  // The date is moved back in the index so that "bea-new" is the newest chat for certain, and not
  // by the small gap between the two calls.
  change_entry("bea-old", [](SessionIndexItem& e) { e.created = "2026-01-01T00:00:00.000Z"; });
  new_session("bea-new", bea);
  // Bea asks from its older chat; the answer comes to its newest.
  auto sent = to_bot("Ada", "ready?", "bea-old", true);
  answer_as<protocol::response::BotSent>(sent);
  ASSERT_TRUE(eventually([&] { return user_texts("bea-new").size() == 2; }));
  // The events are kept in a named variable because reply points into them and is used until the
  // end of the test.
  const auto events = logged("bea-new");
  const records::UserMessage* reply = nullptr;
  for (const auto& event : events) {
    // There is no break, so the loop ends with the last user message, which is the reply and not
    // the one from new_session.
    if (const auto* user = std::get_if<records::UserMessage>(&event.payload)) reply = user;
  }
  ASSERT_TRUE(reply && reply->from);
  EXPECT_TRUE(reply->text.starts_with(
      "[reply from the Nolm bot \"Ada\" (ada-chat) to your question, passed back by Nolm; it "
      "needs no answer]\n\necho: [message from the Nolm bot \"Bea\" (bea-old); it asks"))
      << reply->text;
  EXPECT_EQ(reply->from->bot_id, "b1");
  EXPECT_EQ(reply->from->reply, true);
  // The reply goes on with the exchange that the ask began, as its second hop with a chain set,
  // and does not start a new count.
  EXPECT_EQ(reply->from->hop, 2u);
  EXPECT_TRUE(reply->from->chain);
  // The one message is from new_session: the chat that asked gets no copy of the answer.
  EXPECT_EQ(user_texts("bea-old").size(), 1u);
}

TEST_F(BotMessagesTest, ARemoteAskIsKeptForTheAskingMachineAndItsAnswerRecorded) {
  const std::string folder = add_bot("b1", "Ada");
  new_session("ada-chat", folder);
  // The sender is given as remote_sender, with the name of its machine, and ask_id is the key
  // under which the question and later its answer are kept.
  BotMessage remote{
      .bot = "Ada",
      .prompt = "how are you?",
      .ask = true,
      .remote_sender =
          records::MessageSender{.session_id = "far", .title = "Far away", .machine = "laptop"},
      .ask_id = "ask-1"};
  ASSERT_TRUE(run(send_bot_message(remote, sink())));
  // Reads the file again on each poll. A question can be there before its answer, so its presence
  // alone is not enough.
  auto answered = [&] {
    auto file = run(remote::load_bot_answers());
    return file && file->questions.size() == 1 && file->questions[0].answer.has_value();
  };
  ASSERT_TRUE(eventually(answered));
  auto file = run(remote::load_bot_answers());
  const auto& question = file->questions[0];
  EXPECT_EQ(question.id, "ask-1");
  EXPECT_EQ(question.bot_id, "b1");
  EXPECT_EQ(question.asker, "Far away");
  EXPECT_EQ(question.machine, "laptop");
  EXPECT_GT(question.at, 1700000000u);
  EXPECT_EQ(question.answer->session_id, "ada-chat");
  EXPECT_EQ(question.answer->title, "Ada");
  EXPECT_EQ(question.answer->bot_id, "b1");
  // rfind with position 0 gives 0 only if the text starts with the pattern, so the rest of the
  // echo is left unchecked.
  EXPECT_EQ(
      question.answer->text.rfind("echo: [message from the Nolm session \"Far away\" (far) on "
                                  "laptop; it asks for an answer",
                                  0),
      0u)
      << question.answer->text;
  // Nothing was passed into a session of this machine named "far".
  EXPECT_FALSE(std::filesystem::exists(log_of("far")));
}

TEST_F(BotMessagesTest, ARemoteAskWhoseDeliveryFailsLeavesTheAnswersFileAsItWas) {
  const std::string folder = add_bot("b1", "Ada");
  // A question from an earlier ask is already in the file. The failed delivery has to take back
  // its own question and leave this one.
  const std::string before =
      "{\n  \"questions\": [\n    {\n      \"id\": \"other\",\n      \"botId\": \"b1\",\n"
      "      \"asker\": \"x\",\n      \"machine\": null,\n      \"at\": 1\n    }\n  ]\n}";
  write_file(answers_file(), before);
  // Claude Code is not installed for the new chat: its start fails.
  nolm::testing::NoAgentsInstalled no_agent;
  // Comes after the agents are hidden, so that a lookup made earlier cannot still find the fake
  // Claude Code and let the chat start.
  harness::reset_lookups_for_tests();
  BotMessage remote{.bot = "Ada",
                    .prompt = "hi",
                    .ask = true,
                    .remote_sender = records::MessageSender{.session_id = "far", .title = "Far"},
                    .ask_id = "ask-2"};
  auto sent = run(send_bot_message(remote, sink()));
  ASSERT_FALSE(sent);
  auto file = run(remote::load_bot_answers());
  ASSERT_TRUE(file) << file.error();
  // One question is left, and it is the earlier one: "ask-2" must not stay waiting for an answer
  // that no chat will give.
  ASSERT_EQ(file->questions.size(), 1u);
  EXPECT_EQ(file->questions[0].id, "other");
}

// The question cannot be recorded: that is logged, and the ask still
// reaches the bot.
TEST_F(BotMessagesTest, AnAnswersFileThatDoesNotParseIsLoggedAndNeverRewritten) {
  const std::string folder = add_bot("b1", "Ada");
  new_session("ada-chat", folder);
  // The JSON is cut off in the middle of a value, so parsing fails while the file still has
  // content that could be lost.
  write_file(answers_file(), "{\"questions\": [tru");
  BotMessage remote{.bot = "Ada",
                    .prompt = "hi",
                    .ask = true,
                    .remote_sender = records::MessageSender{.session_id = "far", .title = "Far"},
                    .ask_id = "ask-3"};
  ::testing::internal::CaptureStderr();
  auto sent = run(send_bot_message(remote, sink()));
  // Ends the capture before the first check, so that messages of failed checks reach the real
  // stderr.
  const std::string logged = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_NE(logged.find("[remote asks err] could not parse"), std::string::npos) << logged;
  EXPECT_TRUE(eventually([&] { return !user_texts("ada-chat").empty(); }));
  // Pruning and recording would each normally write this file. With content that does not parse,
  // recording must report failure, and the bytes must be the same after both calls.
  run(remote::prune_unanswered_questions());
  EXPECT_FALSE(run(remote::record_answer("ask-3", {})));
  EXPECT_EQ(read_file(answers_file()), "{\"questions\": [tru");
}

}  // namespace
}  // namespace nolm::orchestration
