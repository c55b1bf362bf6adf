// The "bot_message" usage event of a message to a session: only for a
// session whose folder is a bot's, compared as a bot's folder is everywhere
// else (trailing "/" aside, byte for byte), and never for a routine's.
#include <gtest/gtest.h>

#include "analytics/feature_usage.h"
#include "bots/bot_list.h"
#include "engine/engine_support.h"
#include "json/codec.h"
#include "session_actions/session_commands.h"
#include "store/session_updates.h"
#include "support/temp_dir.h"

namespace nolm::session_actions {
namespace {

using engine::testing::run;

class BotMessageUsage : public engine::testing::EngineTest {};

TEST_F(BotMessageUsage, OnlyAMessageIntoABotsOwnFolderCounts) {
  bots::Bot bot;
  bot.id = "b1";
  bot.name = "Ada";
  bot.path = home().string() + "/bots/b1";
  bot.created = "2026-01-02T03:04:05+00:00";
  nolm::testing::write_file(home() / "bots.json", ::nolm::json::to_pretty_string(std::vector{bot}));
  struct Case {
    const char* id;
    std::string cwd;
    bool routine;
    bool counted;
  } cases[] = {
      {"s-exact", bot.path, false, true},
      {"s-trailing", bot.path + "//", false, true},
      // Not the bot's folder as bot_for_path compares it.
      {"s-doubled", home().string() + "/bots//b1", false, false},
      {"s-below", bot.path + "/sub", false, false},
      {"s-routine", bot.path, true, false},
  };
  for (const Case& c : cases) {
    records::SessionIndexItem item;
    item.session_id = c.id;
    item.cwd = c.cwd;
    item.project_path = c.cwd;
    item.created = "2026-01-02T03:04:05.678Z";
    item.modified = item.created;
    if (c.routine) item.routine_run = "r1";
    ASSERT_TRUE(run(store::add_session(item)));
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    analytics::UsageCapture usage;
    run(record_bot_message(c.id));
    std::vector<std::string> seen;
    for (const auto& e : usage.events()) seen.push_back(e.name + " " + e.properties);
    EXPECT_EQ(seen, c.counted
                        ? std::vector<std::string>{R"(feature_used {"feature":"bot_message"})"}
                        : std::vector<std::string>{});
  }
  analytics::UsageCapture usage;
  run(record_bot_message("s-missing"));
  EXPECT_TRUE(usage.events().empty());
}

}  // namespace
}  // namespace nolm::session_actions
