/*
 * Gives each test its own temporary data directory and the means to fill it. The fixture points
 * NOLM_HOME there and clears remembered state before and after the test. make_bot() and item()
 * only prepare values, apart from the bot's folder on disk; lookups see them once save() and
 * index() have written them. Both take the complete list, so a later call has to repeat the
 * entries it wants to keep.
 */
#pragma once
// A data directory per test with a bot list written into it.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bots/bot_list.h"
#include "bots/session_notes.h"
#include "runtime/runtime.h"
#include "store/data_dir.h"
#include "store/session_index.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace nolm::bots::testing {

using nolm::testing::run;

class BotsTest : public ::testing::Test {
 protected:
  BotsTest() : env_("NOLM_HOME", home_.path().c_str()) {
    // The members are set up before this body runs, so whatever is looked up next finds the new
    // directory.
    store::forget_data_dir_for_tests();
    forget_session_notes_for_tests();
  }
  ~BotsTest() override {
    store::forget_data_dir_for_tests();
    forget_session_notes_for_tests();
  }

  const std::filesystem::path& home() const { return home_.path(); }
  void write_bots_json(std::string_view text) {
    nolm::testing::write_file(home_.path() / "bots.json", text);
  }
  // A bot whose folder is bots/<id>, with AGENTS.md when `agents` is given.
  Bot make_bot(const std::string& id, const std::string& name,
               std::optional<std::string> agents = std::nullopt) {
    Bot bot;
    bot.id = id;
    bot.name = name;
    bot.path = (home_.path() / "bots" / id).string();
    bot.created = "2026-01-02T03:04:05+00:00";
    std::filesystem::create_directories(bot.path);
    if (agents) nolm::testing::write_file(std::filesystem::path(bot.path) / "AGENTS.md", *agents);
    return bot;
  }
  void save(const std::vector<Bot>& bots) { write_bots_json(json::to_pretty_string(bots)); }
  // An index entry in `cwd`, under `parent` when given.
  static records::SessionIndexItem item(const std::string& id, const std::string& cwd,
                                        std::optional<std::string> parent = std::nullopt,
                                        std::string created = "2026-01-02T09:00:00.000Z") {
    records::SessionIndexItem entry;
    entry.session_id = id;
    entry.cwd = cwd;
    entry.project_path = cwd;
    entry.parent_session_id = std::move(parent);
    entry.created = std::move(created);
    return entry;
  }
  // A failed save ends only this helper; the calling test runs on.
  void index(store::SessionList list) { ASSERT_TRUE(run(store::save_index(std::move(list)))); }

 private:
  // Must stay before env_, whose initializer reads its path.
  nolm::testing::TempDir home_;
  nolm::testing::ScopedEnv env_;
};

}  // namespace nolm::bots::testing
