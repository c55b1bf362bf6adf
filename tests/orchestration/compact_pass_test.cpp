// The compaction task over real bot chats of the fake Claude Code, on a
// clock the test moves: the idle, large chat gets Nolm's "/compact" and the
// next pass leaves it alone; a chat with a running turn and one with an open
// card are skipped.

#include "orchestration/auto_compact.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "engine/recording.h"
#include "live_sessions_support.h"
#include "orchestration/delivery.h"
#include "stalls/live_sets.h"
#include "support/lasting_clock.h"

namespace nolm::orchestration {
namespace {

using namespace std::chrono_literals;
using testing::run;

class CompactPassTest : public testing::LiveSessionsTest {
 protected:
  ~CompactPassTest() override { stalls::set_live_sets_source({}); }

  // A bot with one chat whose last turn used `tokens` (the fake reports no
  // usage, and a usage update is never logged: a turn end carries it).
  std::string chat_of(const std::string& name, uint64_t tokens) {
    const std::string folder = add_bot("bot-" + name, name);
    new_session(name, folder);
    records::Usage usage;
    usage.context_window = records::ContextWindow{tokens, 0};
    auto recorded = run(engine::record_agent_event(name, records::HarnessKind::Kind::ClaudeCode,
                                                   records::TurnCompleted{.usage = usage}, sink()));
    EXPECT_TRUE(recorded) << recorded.error();
    return name;
  }
  std::vector<std::string> kickoffs(const std::string& id) {
    std::vector<std::string> out;
    for (const auto& e : logged(id)) {
      const auto* user = std::get_if<records::UserMessage>(&e.payload);
      if (user && user->kickoff) out.push_back(user->text);
    }
    return out;
  }
};

// A pass that finds no bot chat changes nothing in the schedule: the next
// pass comes one period later, and a chat made meanwhile is looked at then.
TEST_F(CompactPassTest, WithNoBotChatThePassesKeepTheirPeriod) {
  add_bot("bot-none", "None");
  auto& clock = nolm::testing::lasting_manual_clock(std::chrono::system_clock::now() + 1h);
  EnvLookup env = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  boost::asio::co_spawn(runtime::Runtime::global().executor(),
                        run_auto_compaction(sink(), clock, env), boost::asio::detached);
  ASSERT_TRUE(clock.wait_started(1, 30s));
  clock.advance(60s);
  ASSERT_TRUE(clock.wait_started(2, 30s)) << "the pass after one that found no chat";
  chat_of("idle", 250001);
  clock.advance(60s);
  ASSERT_TRUE(clock.wait_started(3, 30s));
  EXPECT_EQ(kickoffs("idle"), std::vector<std::string>{"/compact"});
  EXPECT_EQ(clock.asked(), (std::vector<std::chrono::milliseconds>{60s, 60s, 60s}));
}

TEST_F(CompactPassTest, TheIdleLargeChatIsCompactedOnceAndBusyChatsAreLeftAlone) {
  chat_of("idle", 250001);
  chat_of("busy", 900000);
  chat_of("asking", 900000);
  stalls::set_live_sets_source([] {
    stalls::LiveSessionSets sets;
    sets.asking.insert("asking");
    return sets;
  });
  ASSERT_TRUE(run(send_kickoff("busy", "hang", sink())));
  ASSERT_TRUE(eventually([&] { return run(engine::is_turn_running("busy")); }));

  // An hour on, every chat has been idle long enough; the period comes from
  // the settings read at the start.
  auto& clock = nolm::testing::lasting_manual_clock(std::chrono::system_clock::now() + 1h);
  EnvLookup env = [](const std::string& name) -> std::optional<std::string> {
    if (name == "NOLM_AUTO_COMPACT_IDLE_SECS") return "60";
    return std::nullopt;
  };
  boost::asio::co_spawn(runtime::Runtime::global().executor(),
                        run_auto_compaction(sink(), clock, env), boost::asio::detached);
  ASSERT_TRUE(clock.wait_started(1, 30s));
  EXPECT_EQ(clock.asked(), std::vector<std::chrono::milliseconds>{15s});
  EXPECT_TRUE(kickoffs("idle").empty());

  clock.advance(15s);
  ASSERT_TRUE(clock.wait_started(2, 30s));
  EXPECT_EQ(kickoffs("idle"), std::vector<std::string>{"/compact"});
  EXPECT_EQ(kickoffs("busy"), std::vector<std::string>{"hang"});
  EXPECT_TRUE(kickoffs("asking").empty());
  ASSERT_TRUE(eventually([&] { return !run(engine::is_turn_running("idle")); }));

  // The next pass finds the compaction last in the chat and sends nothing.
  clock.advance(15s);
  ASSERT_TRUE(clock.wait_started(3, 30s));
  EXPECT_EQ(kickoffs("idle"), std::vector<std::string>{"/compact"});
  EXPECT_TRUE(kickoffs("asking").empty());
  EXPECT_EQ(kickoffs("busy"), std::vector<std::string>{"hang"});

  // Its card answered, the other chat is compacted at the pass after.
  stalls::set_live_sets_source({});
  clock.advance(15s);
  ASSERT_TRUE(clock.wait_started(4, 30s));
  EXPECT_EQ(kickoffs("asking"), std::vector<std::string>{"/compact"});
  EXPECT_EQ(kickoffs("busy"), std::vector<std::string>{"hang"});
}

}  // namespace
}  // namespace nolm::orchestration
