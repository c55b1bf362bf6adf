// Finding bots by reference, the tasks a bot has open, whether a session
// works for a bot, and the bookkeeping of talk between bots.

#include "bots/bot_lookups.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "bots_support.h"
#include "remote/parent_reports.h"
#include "store/json_file.h"
#include "store/session_index.h"

namespace nolm::bots {
namespace {

using testing::run;

class BotLookupsTest : public testing::BotsTest {
 protected:
  ~BotLookupsTest() override { forget_bot_talk_for_tests(); }
};

TEST_F(BotLookupsTest, FindBotTakesAnIdFirstThenOneNameIgnoringCase) {
  Bot ada = make_bot("b-ada", "Ada");
  Bot two = make_bot("b-two", "  Twin ");
  Bot twin = make_bot("b-twin", "twin");
  Bot named_like_an_id = make_bot("b-x", "b-ada");
  save({ada, two, twin, named_like_an_id});

  struct Case {
    const char* reference;
    std::string found_or_error;
  } cases[] = {
      {"b-ada", "b-ada"},  // the id wins over the bot named "b-ada"
      {" b-twin\t", "b-twin"},
      {" b-ada ", "b-ada"},
      {" ADA ", "b-ada"},
      {"Twin", "2 bots are named \"Twin\" — name one by id: b-two, b-twin"},
      {"nobody", "no bot named \"nobody\" — `nolm bot ls` lists them"},
      {"  nobody ", "no bot named \"nobody\" — `nolm bot ls` lists them"},
      {" twin ", "2 bots are named \"twin\" — name one by id: b-two, b-twin"},
      // The quoted form shows where a name with quotes or blanks ends.
      {"say \"hi\"\\", "no bot named \"say \\\"hi\\\"\\\\\" — `nolm bot ls` lists them"},
      {"a\x01"
       "b",
       "no bot named \"a\\u{1}b\" — `nolm bot ls` lists them"},
  };
  for (const auto& c : cases) {
    auto found = run(find_bot(c.reference));
    EXPECT_EQ(found ? found->id : found.error(), c.found_or_error) << c.reference;
  }

  write_bots_json("{not json");
  auto unreadable = run(find_bot("b-ada"));
  ASSERT_FALSE(unreadable);
  EXPECT_NE(unreadable.error().find("bots.json"), std::string::npos) << unreadable.error();
}

TEST_F(BotLookupsTest, AFolderIsABotsWhateverItsSeparators) {
  Bot ada = make_bot("a", "Ada");
  save({ada});
  const std::string p = ada.path;
  struct Case {
    std::string path;
    bool is_ada;
  } cases[] = {{p, true},           {p + "/", true},
               {p + "//", true},    {(home() / "bots" / "" / "a").string(), true},
               {p + "/sub", false}, {p + "x", false},
               {"bots/a", false}};
  for (const auto& c : cases) {
    auto found = run(bot_for_folder(c.path));
    EXPECT_EQ(found.has_value(), c.is_ada) << c.path;
  }
}

TEST_F(BotLookupsTest, OpenTasksAreTheUnsettledSessionsBelowTheBotsChats) {
  Bot ada = make_bot("a", "Ada");
  Bot bea = make_bot("b", "Bea");
  const std::string work = (home() / "work").string();
  std::vector<records::SessionIndexItem> list = {
      item("ada-chat", ada.path),
      item("bea-chat", bea.path + "/"),
      item("t1", work, "ada-chat"),
      item("t2", work, "t1"),
      item("settled", work, "ada-chat"),
      item("bea-task", work, "bea-chat"),
      item("loose", work),
      item("chat-below", ada.path, "bea-chat"),
      item("under-bea-chat", work, "chat-below"),
  };
  list[4].archived = true;
  std::vector<Bot> bots = {ada, bea};

  auto ids = [](const std::vector<records::SessionIndexItem>& tasks) {
    std::vector<std::string> out;
    for (const auto& t : tasks) out.push_back(t.session_id);
    return out;
  };
  // A chat is never its own bot's task; the nearest chat above a task owns it.
  EXPECT_EQ(ids(bot_open_tasks(ada, list, bots)),
            (std::vector<std::string>{"t1", "t2", "under-bea-chat"}));
  EXPECT_EQ(ids(bot_open_tasks(bea, list, bots)), (std::vector<std::string>{"bea-task"}));
}

TEST_F(BotLookupsTest, TaskBotFollowsParentsToAChatOrToReportsOwedElsewhere) {
  Bot ada = make_bot("a", "Ada");
  const std::string work = (home() / "work").string();
  store::SessionList list = {item("chat", ada.path),
                             item("task", work, "chat"),
                             item("remote-top", work),
                             item("remote-mid", work, "remote-top"),
                             item("remote-low", work, "remote-mid"),
                             item("alone", work)};
  index(list);
  save({ada});
  remote::ParentReports reports;
  reports.owed = {"remote-top"};
  auto path = run(remote::parent_reports_path());
  ASSERT_TRUE(path);
  ASSERT_TRUE(run(store::write_json_file(*path, reports)));

  struct Case {
    size_t at;
    bool works_for_a_bot;
    bool a_task_here;
  } cases[] = {
      {0, true, false}, {1, true, true}, {2, true, false}, {4, true, false}, {5, false, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(run(task_bot(list[c.at])), c.works_for_a_bot) << list[c.at].session_id;
    EXPECT_EQ(run(is_bot_task(list[c.at])), c.a_task_here) << list[c.at].session_id;
  }
  auto chat = run(nearest_bot_chat(list[1]));
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->session_id, "chat");
  EXPECT_FALSE(run(nearest_bot_chat(list[4])));
}

// The walk looks at the session and seven ancestors: a task seven
// generations below the chat finds it, one eight below does not.
TEST_F(BotLookupsTest, TheNearestChatIsAtMostSevenGenerationsUp) {
  Bot ada = make_bot("a", "Ada");
  const std::string work = (home() / "work").string();
  store::SessionList list = {item("g0", ada.path)};
  for (int g = 1; g <= 8; ++g)
    list.push_back(item("g" + std::to_string(g), work, "g" + std::to_string(g - 1)));
  index(list);
  save({ada});
  auto seventh = run(nearest_bot_chat(list[7]));
  ASSERT_TRUE(seventh);
  EXPECT_EQ(seventh->session_id, "g0");
  EXPECT_FALSE(run(nearest_bot_chat(list[8])));
}

// A session takes part in the exchange of the bot message its newest turn
// input came with; any other input ends that, and a sender outside an
// exchange starts a new one with every message.
TEST_F(BotLookupsTest, TheExchangeFollowsTheNewestTurnInput) {
  const records::MessageSender from_bot{
      .session_id = "bea-chat", .title = "Bea", .bot_id = "bea", .chain = "x", .hop = 2};
  records::MessageSender no_hop = from_bot;
  no_hop.hop.reset();
  records::MessageSender not_a_bot = from_bot;
  not_a_bot.bot_id.reset();
  struct Case {
    const char* name;
    std::optional<records::MessageSender> input;
    std::optional<std::pair<std::string, uint32_t>> next;  // none: a fresh chain at hop 1
  } cases[] = {
      {"a bot's message", from_bot, std::pair<std::string, uint32_t>("x", 3)},
      {"the user's message", std::nullopt, std::nullopt},
      {"a bot's message again", from_bot, std::pair<std::string, uint32_t>("x", 3)},
      {"a bot's message without a hop", no_hop, std::nullopt},
      {"a session's message", not_a_bot, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)note_turn_input("ada-chat", c.input);
    BotExchange next = run(outgoing_exchange("ada-chat"));
    BotExchange again = run(outgoing_exchange("ada-chat"));
    if (c.next) {
      EXPECT_EQ(next.chain, c.next->first);
      EXPECT_EQ(next.hop, c.next->second);
      EXPECT_EQ(again.chain, next.chain);
    } else {
      EXPECT_EQ(next.hop, 1u);
      EXPECT_EQ(again.hop, 1u);
      EXPECT_NE(next.chain, again.chain);
      EXPECT_NE(next.chain, "x");
      EXPECT_EQ(next.chain.size(), 36u);
      EXPECT_EQ(next.chain[14], '4') << next.chain;  // a version 4 UUID
    }
  }
}

TEST_F(BotLookupsTest, TalkIsRefusedTooDeepRepeatedOrTooFast) {
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  set_bot_talk_clock_for_tests([&now] { return now; });

  // A session without a log starts a fresh exchange.
  BotExchange first = run(outgoing_exchange("ada-chat"));
  EXPECT_EQ(first.hop, 1u);
  EXPECT_NE(run(outgoing_exchange("ada-chat")).chain, first.chain);
  EXPECT_EQ(check_bot_message("ada", "bea", first.chain, first.hop, "hello"), TalkVerdict::Allowed);

  EXPECT_EQ(check_bot_message("ada", "bea", first.chain, 5, "deeper"), TalkVerdict::TooDeep);
  EXPECT_EQ(check_bot_message("ada", "bea", first.chain, 2, "  hello\n"), TalkVerdict::Repeat);
  // The same words to another bot, or in another exchange, are no repeat.
  EXPECT_EQ(check_bot_message("ada", "cy", first.chain, 2, "hello"), TalkVerdict::Allowed);
  EXPECT_EQ(check_bot_message("ada", "bea", "other", 1, "hello"), TalkVerdict::Allowed);

  // Two messages so far between ada and bea, counted both ways: 18 more
  // fill the window, the 21st is refused until the oldest is 300 s old.
  for (int i = 0; i < 18; ++i) {
    const bool from_ada = i % 2 == 0;
    EXPECT_EQ(check_bot_message(from_ada ? "ada" : "bea", from_ada ? "bea" : "ada",
                                "c" + std::to_string(i), 1, "m"),
              TalkVerdict::Allowed)
        << i;
  }
  EXPECT_EQ(check_bot_message("bea", "ada", "late", 1, "m"), TalkVerdict::TooFast);
  EXPECT_EQ(check_bot_message("ada", "cy", "late", 1, "m"), TalkVerdict::Allowed);
  now += std::chrono::seconds(299);
  EXPECT_EQ(check_bot_message("bea", "ada", "late", 1, "m"), TalkVerdict::TooFast);
  now += std::chrono::seconds(1);
  EXPECT_EQ(check_bot_message("bea", "ada", "late", 1, "m"), TalkVerdict::Allowed);
}

TEST_F(BotLookupsTest, ConcurrentTalkBetweenTwoBotsLetsExactlyTwentyThrough) {
  std::atomic<int> allowed = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        auto text = std::to_string(t) + "-" + std::to_string(i);
        if (check_bot_message(t % 2 ? "ada" : "bea", t % 2 ? "bea" : "ada", "chain", 1, text) ==
            TalkVerdict::Allowed) {
          ++allowed;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(allowed.load(), 20);
}

}  // namespace
}  // namespace nolm::bots
