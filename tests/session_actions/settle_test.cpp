// Settling a session stops the agents of the session and its hidden
// children before the change is announced; settling an archived session
// again stops nothing.
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "engine/engine_support.h"
#include "events/event_delivery.h"
#include "session_actions/session_commands.h"
#include "store/session_families.h"
#include "store/session_queries.h"

namespace nolm::session_actions {
namespace {

using engine::testing::run;

class SettleTest : public engine::testing::EngineTest {
 protected:
  // A failed ASSERT leaves the test body early, so the callback is cleared here as well. Otherwise
  // the next test's events would still reach it.
  ~SettleTest() override { events::deliver_global_events_to({}); }

  // A session with a parent is stored as hidden, which makes it one of the hidden children that
  // settling reaches. The flags go straight to the store, so no agent is involved yet.
  void add(const std::string& id, std::optional<std::string> parent, bool archived) {
    add_entry(id);
    store::SessionFlags flags{.archived = archived, .hidden = parent.has_value()};
    ASSERT_TRUE(run(store::set_session_flags(id, flags)));
    if (parent) {
      ASSERT_TRUE(run(store::set_session_parent(id, *parent)));
    }
  }
  // A live agent in the session's slot; its process id.
  int start_agent(const std::string& id) {
    auto piped = engine::testing::piped_agent(id, engine::testing::LinkKind::Claude);
    // The pid is read first, because the agent is moved into the slot below and `piped.agent`
    // can't be asked afterwards.
    const int pid = piped.agent.child->pid();
    auto slot = run(engine::live_slot(id));
    engine::place_agent(*slot, std::move(piped.agent));
    return pid;
  }
};

TEST_F(SettleTest, OnlyANewlySettledFamilyHasItsAgentsStoppedBeforeItIsAnnounced) {
  struct Case {
    const char* name;
    bool archived_before;
    bool stopped;
  };
  const Case cases[] = {
      {"newly settled", false, true},
      {"settled again", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string parent = std::string("p-") + (c.archived_before ? "again" : "new");
    const std::string child = parent + "-child";
    add(parent, std::nullopt, c.archived_before);
    add(child, parent, c.archived_before);
    // The agents start only after `add` has stored the flags, so in the "settled again" case both
    // run although their sessions are already archived.
    const std::map<std::string, int> pids{{parent, start_agent(parent)},
                                          {child, start_agent(child)}};

    // Whether each agent's process was still there when its session's
    // change went out.
    auto alive_at_announce = std::make_shared<std::map<std::string, bool>>();
    // The callback shares ownership of the map and the mutex, so both outlive this loop round if a
    // delivery still holds it, and the lock allows for delivery on another thread.
    auto mutex = std::make_shared<std::mutex>();
    events::deliver_global_events_to(
        [pids, alive_at_announce, mutex](std::string_view name, const nlohmann::json& payload) {
          if (name != "session_changed" || !payload.is_object()) return;
          auto it = pids.find(payload.value("sessionId", ""));
          if (it == pids.end()) return;
          std::lock_guard guard(*mutex);
          // Signal 0 sends nothing and only asks whether the process exists. An exited child that
          // has not been waited for still counts as existing, so a false here means it was reaped
          // too. `emplace` keeps the answer from the first announcement.
          alive_at_announce->emplace(it->first, ::kill(it->second, 0) == 0);
        });

    auto settled = run(set_session_flags(parent, {.archived = true}, sink()));
    events::deliver_global_events_to({});
    ASSERT_TRUE(settled) << settled.error();
    ASSERT_TRUE(*settled);
    EXPECT_TRUE((*settled)->archived);
    for (const auto& [id, pid] : pids) {
      SCOPED_TRACE(id);
      // When the parent was archived before, both agents must still be live, the child's included.
      EXPECT_EQ(run(engine::has_live_agent(id)), !c.stopped);
      if (c.stopped) {
        std::lock_guard guard(*mutex);
        ASSERT_TRUE(alive_at_announce->contains(id));
        EXPECT_FALSE(alive_at_announce->at(id));
      }
    }
  }
}

}  // namespace
}  // namespace nolm::session_actions
