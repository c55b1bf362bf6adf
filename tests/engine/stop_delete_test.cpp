/*
 * Checks what is left of a session after stop_session, remove_session_worktree and delete_session.
 * The tests write index entries, add git worktrees in a temporary project, put agents with child
 * processes in the session's slot, then look at the index, the disk, the processes and the emitted
 * events. A delete answers once the index entry and the log are gone and leaves the rest to the
 * runtime, so those later effects are awaited with eventually. Removing a worktree or deleting a
 * session also reaches its hidden children, found through parent_session_id. The last fixture
 * repeats stop and delete on the fake Claude Code with a server below it.
 */
#include "engine/stop_delete.h"

#include <gtest/gtest.h>

#include "app_link/app_link.h"
#include "base/uuid.h"
#include "bots/bot_list.h"
#include "engine/queue_copy.h"
#include "engine/recording.h"
#include "engine/worktree_removal.h"
#include "fake_claude_support.h"
#include "git/worktrees.h"
#include "headless/browser_links.h"
#include "json/codec.h"
#include "lifecycle_support.h"
#include "relay_bridge/share_table.h"
#include "secrets/secret_cards.h"
#include "store/data_dir.h"
#include "store/durable_write.h"
#include "store/session_index.h"
#include "store/session_queries.h"
#include "store/session_updates.h"

namespace nolm::engine {
namespace {

using namespace testing;
namespace fs = std::filesystem;
using nolm::testing::read_file;
using nolm::testing::write_file;

class LifecycleTest : public EngineTest {
 protected:
  fs::path project() const { return home() / "proj"; }
  // Writes the index only: the folder and branch come from add_worktree, called with the same
  // name. For "amber" the cwd ends in "amber" and the branch is "worktree-amber".
  records::SessionIndexItem entry(const std::string& id, std::optional<std::string> worktree,
                                  std::optional<std::string> parent = std::nullopt) {
    records::SessionIndexItem item;
    item.session_id = id;
    item.project_path = project().string();
    item.cwd =
        worktree ? (git::claude_worktrees_dir(project()) / *worktree).string() : project().string();
    // The parameter is moved from here on, so the cwd is built before this line and the branch
    // after it reads the item's own field.
    item.worktree_name = std::move(worktree);
    item.branch =
        item.worktree_name ? std::optional(git::worktree_name(*item.worktree_name)) : std::nullopt;
    item.parent_session_id = std::move(parent);
    // A parent is what makes an entry hidden, and so one of the children that a removal or delete
    // of the parent has to consider.
    item.hidden = item.parent_session_id.has_value();
    item.title = id;
    item.created = "2026-01-02T03:04:05.678Z";
    item.modified = item.created;
    EXPECT_TRUE(run(store::add_session(item)));
    return item;
  }
  // Needs the repository that make_repo sets up. A failure is reported and gives an empty path, so
  // the caller still gets a value.
  fs::path add_worktree(const std::string& name) {
    auto made = run(git::add_worktree(project(), name, "main"));
    EXPECT_TRUE(made) << made.error();
    return made.value_or(std::string());
  }
  // Git prints nothing and still exits with 0 when no branch matches --list, so the output is
  // searched.
  bool has_branch(const std::string& branch) {
    auto out = runtime::run_capture({"git", "branch", "--list", branch},
                                    runtime::Environment::current(), project().string());
    return out && out->stdout_text.find(branch) != std::string::npos;
  }
  bool has_slot_agent(const std::string& id) { return run(has_live_agent(id)); }
  // The request id comes from the session id, so two cards of one session are equal in it: both
  // are "r-s1" for "s1".
  static records::AgentEvent card(const std::string& session) {
    records::SecretRequested asked{.request_id = "r-" + session, .name = "TOKEN", .reason = "x"};
    return records::new_agent_event(session, records::HarnessKind::Kind::ClaudeCode, 0,
                                    std::nullopt, std::nullopt, std::move(asked));
  }
  // Keeps the stored order and any duplicates, so comparing with a whole vector also catches a
  // card left over or one too many gone.
  std::vector<std::string> card_sessions() {
    std::vector<std::string> out;
    auto cards = run(secrets::load_pending());
    EXPECT_TRUE(cards) << cards.error();
    for (const auto& c : cards.value_or(std::vector<records::AgentEvent>{}))
      out.push_back(c.session_id);
    return out;
  }
};

// What other areas hold for a session: its open secret cards, its headless
// browser, its shared ports and its browser profile folder.
struct Holdings {
  // The receiving end of the link's stop signal, kept so that a test can wait on it in place of
  // the browser's watcher.
  runtime::OneshotReceiver<std::monostate> browser_stop;
  std::filesystem::path profile;
};

// Opens two ports so that a stop which closes just one share is noticed, and puts a folder inside
// the profile so that removing it has to be recursive.
Holdings hold_for(const std::string& id) {
  auto [stop, browser_stop] = runtime::make_oneshot<std::monostate>();
  headless::insert_browser_link(id, headless::BrowserLink{.stop = std::move(stop)});
  relay_bridge::insert_share(id, 3000, {.local_address = "127.0.0.1:1", .url = "https://" + id});
  relay_bridge::insert_share(id, 5173, {.local_address = "127.0.0.1:2", .url = "https://5-" + id});
  auto profile = store::browser_dir() / id;
  std::filesystem::create_directories(profile / "Default");
  return {std::move(browser_stop), profile};
}

TEST_F(LifecycleTest, StopReleasesWhatOtherAreasHoldForTheSessionAlone) {
  // In the desktop app, then (the flag is never cleared) as the headless
  // server, whose app is told without being waited for.
  for (bool headless : {false, true}) {
    SCOPED_TRACE(headless ? "headless server" : "desktop app");
    // The desktop round has to come first: with the two values swapped, both rounds would run as
    // the headless server.
    if (headless) app_link::mark_headless_server();
    // New ids keep this round apart from the shares and profile the other session keeps from the
    // round before. They have to be UUIDs, as a stop leaves the profile of any other id in place.
    const std::string id = to_string(new_uuid_v7()), other = to_string(new_uuid_v7());
    entry(id, std::nullopt);
    // The session's cards stand on both sides of the other's, so dropping just the first match
    // would fail. Saving replaces the stored list, or the first round's remaining card would turn
    // up in the second.
    ASSERT_TRUE(run(secrets::save_pending({card(id), card(other), card(id)})));
    auto mine = hold_for(id);
    auto theirs = hold_for(other);
    // Read beforehand because only the difference counts. It grows by 1 although two ports were
    // shared: the count is per stop of the session, not per port.
    const uint64_t stops = relay_bridge::session_share_stops(id);

    ASSERT_TRUE(run(stop_session(id)));
    EXPECT_EQ(card_sessions(), std::vector{other});
    EXPECT_FALSE(headless::has_browser_link(id));
    EXPECT_FALSE(run(mine.browser_stop.recv()));  // its watcher was told to end it
    EXPECT_TRUE(relay_bridge::session_shares(id).empty());
    EXPECT_EQ(relay_bridge::session_share_stops(id), stops + 1);
    EXPECT_TRUE(eventually([&] { return !fs::exists(mine.profile); }));

    EXPECT_TRUE(headless::has_browser_link(other));
    EXPECT_EQ(relay_bridge::session_shares(other).size(), 2u);
    EXPECT_TRUE(fs::exists(theirs.profile));
    // The stop rightly left this link alone, so the round ends it itself.
    headless::close_session_browser(other);
  }
}

TEST_F(LifecycleTest, OnlyAUuidLosesItsProfileAndOnlyHexIdsTheirRecordings) {
  struct Case {
    std::string id;
    bool profile_goes, recordings_go;
  };
  // The ids separate the two rules: a UUID meets both, "abc-123" has just hex digits and a dash
  // but is no UUID, and "plain_id" has letters beyond f and an underscore, so both its folders
  // stay.
  const std::vector<Case> cases = {
      {to_string(new_uuid_v7()), true, true},
      {"abc-123", false, true},
      {"plain_id", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    entry(c.id, std::nullopt);
    const auto profile = store::browser_dir() / c.id;
    const auto recordings = store::browser_dir() / "recordings" / c.id;
    fs::create_directories(profile);
    fs::create_directories(recordings);
    write_file(recordings / "r.mp4", "v");
    const auto pi_file = home() / "pi-sessions" / (c.id + ".jsonl");
    write_file(pi_file, "pi");
    ASSERT_TRUE(run(delete_session(c.id, false, sink())));
    // The profile is moved aside by the stop; the clean-up ends with pi's file.
    EXPECT_EQ(fs::exists(profile), !c.profile_goes);
    EXPECT_TRUE(eventually([&] { return !fs::exists(pi_file); }));
    // Checked only once pi's file is gone. Before that, a recordings folder that is still there
    // would not show that the clean-up had spared it.
    EXPECT_EQ(fs::exists(recordings), !c.recordings_go);
  }
}

TEST_F(LifecycleTest, RemovingAWorktreeEndsTheAgentTreeAndPointsAtTheMainFolder) {
  make_repo(project());
  auto folder = add_worktree("amber");
  entry("s1", "amber");
  auto [pid, kids] = put_agent_with_children("s1");

  auto updated = run(remove_session_worktree("s1"));
  ASSERT_TRUE(updated) << updated.error();
  // The children are checked apart from the agent, since ending the agent's process alone would
  // leave them running.
  EXPECT_TRUE(all_gone(kids));
  EXPECT_FALSE(shared::process_alive(pid));
  EXPECT_FALSE(has_slot_agent("s1"));
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_FALSE(has_branch("worktree-amber"));
  EXPECT_EQ(updated->cwd, project().string());
  EXPECT_FALSE(updated->worktree_name);
  EXPECT_TRUE(updated->worktree_removed);
  EXPECT_EQ(updated->branch, "worktree-amber");  // kept as text
  auto stored = run(store::find_session("s1"));
  // Compares the whole item, so the caller is handed exactly what the index now holds.
  EXPECT_EQ(**stored, *updated);

  // The first removal cleared worktree_name, so a second one is an error and not a silent success.
  // An unknown id gets a message of its own.
  auto again = run(remove_session_worktree("s1"));
  EXPECT_EQ(again.error(), "that session is not running in a worktree");
  EXPECT_EQ(run(remove_session_worktree("nope")).error(), "no session nope");
}

TEST_F(LifecycleTest, HiddenChildrenFirstAndAFolderDeletedByHand) {
  make_repo(project());
  add_worktree("parent");
  auto child_folder = add_worktree("child");
  entry("p", "parent");
  entry("c", "child", "p");
  // A child without a worktree gives the walk nothing to remove and must not make it fail.
  entry("c-plain", std::nullopt, "p");
  // Git still lists this worktree and refuses to delete a branch that it counts as checked out
  // there, so the removal cannot go straight to the branch.
  fs::remove_all(git::claude_worktrees_dir(project()) / "parent");

  auto updated = run(remove_session_worktree("p"));
  ASSERT_TRUE(updated) << updated.error();
  EXPECT_FALSE(fs::exists(child_folder));
  EXPECT_FALSE(has_branch("worktree-child"));
  EXPECT_FALSE(has_branch("worktree-parent"));  // pruned, then the branch goes
  EXPECT_TRUE((*run(store::find_session("c")))->worktree_removed);
}

// A bot's task leaves its hidden children their worktrees: they may still
// be handed to the bot.
TEST_F(LifecycleTest, ABotsTaskKeepsItsHiddenChildrensWorktrees) {
  make_repo(project());
  add_worktree("task");
  auto child_folder = add_worktree("child");
  bots::Bot bot{.id = "b", .name = "Bo", .path = (home() / "bot").string()};
  write_file(home() / "bots.json", json::to_string(std::vector{bot}));
  entry("chat", std::nullopt);
  // entry() points the cwd at the project, so the chat's is changed to the bot's path. That ties
  // the chat to the bot, and makes "t", its child, the bot's task.
  ASSERT_TRUE(run(store::change_index([&](store::SessionList& list) {
    for (auto& item : list) {
      if (item.session_id == "chat") item.cwd = bot.path;
    }
    return store::IndexChange::Save;
  })));
  // The chain is chat, then "t", then "c". In the test before, a child like "c" lost its worktree
  // along with its parent's.
  entry("t", "task", "chat");
  entry("c", "child", "t");

  auto updated = run(remove_session_worktree("t"));
  ASSERT_TRUE(updated) << updated.error();
  EXPECT_TRUE(updated->worktree_removed);
  EXPECT_TRUE(fs::exists(child_folder));
  EXPECT_TRUE(has_branch("worktree-child"));
  EXPECT_FALSE((*run(store::find_session("c")))->worktree_removed);
}

TEST_F(LifecycleTest, LockedByALiveProcessIsRefused) {
  make_repo(project());
  auto folder = add_worktree("held");
  entry("s1", "held");
  // The test's own pid is sure to be alive while the removal looks at it. The refusal repeats the
  // lock's reason word for word.
  auto reason = "session s0 (pid " + std::to_string(getpid()) + ")";
  git_in(project(), {"worktree", "lock", "--reason", reason, folder.string()});
  auto refused = run(remove_session_worktree("s1"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "that worktree is in use by another session (" + reason + ")");
  EXPECT_TRUE(fs::exists(folder));

  // A lock whose process has ended does not hold the folder.
  git_in(project(), {"worktree", "unlock", folder.string()});
  // Linux pids stay below 4194304, so no process can have this number. Git will not lock a
  // worktree that is already locked, hence the unlock before it.
  git_in(project(), {"worktree", "lock", "--reason", "old (pid 999999999)", folder.string()});
  // Git's own lock is still in place here, and it normally refuses to remove a locked worktree, so
  // the removal has to get past it once the pid proves dead.
  EXPECT_TRUE(run(remove_session_worktree("s1")));
  EXPECT_FALSE(fs::exists(folder));
}

TEST_F(LifecycleTest, StopEndsTheAgentTreeAndKeepsTheSession) {
  entry("s1", std::nullopt);
  auto [pid, kids] = put_agent_with_children("s1");
  EXPECT_TRUE(run(stop_session("s1")));
  EXPECT_TRUE(all_gone(kids));
  EXPECT_FALSE(shared::process_alive(pid));
  EXPECT_FALSE(has_slot_agent("s1"));
  EXPECT_TRUE(*run(store::find_session("s1")));
  EXPECT_TRUE(run(stop_session("s1")));  // nothing running is fine
}

TEST_F(LifecycleTest, DeleteRemovesLogAtOnceAndTheRestInTheBackground) {
  make_repo(project());
  auto folder = add_worktree("gone");
  entry("s1", "gone");
  entry("kid", std::nullopt, "s1");
  write_file(log_of("s1"), "{}\n");
  write_file(log_of("kid"), "{}\n");
  fs::create_directories(home() / "attachments" / "s1");
  write_file(home() / "attachments" / "s1" / "a.png", "x");
  fs::create_directories(home() / "pi-sessions");
  write_file(home() / "pi-sessions" / "s1.jsonl", "pi");
  // "s2" has no index entry and is no relative of "s1", so its card must be the one that remains.
  ASSERT_TRUE(run(secrets::save_pending({card("kid"), card("s1"), card("s2")})));
  auto [pid, kids] = put_agent_with_children("s1");

  auto deleted = run(delete_session("s1", true, sink()));
  ASSERT_TRUE(deleted) << deleted.error();
  EXPECT_TRUE(*deleted);
  EXPECT_FALSE(fs::exists(log_of("s1")));
  EXPECT_FALSE(fs::exists(log_of("kid")));
  EXPECT_FALSE(*run(store::find_session("s1")));
  EXPECT_FALSE(*run(store::find_session("kid")));
  EXPECT_TRUE(all_gone(kids));
  EXPECT_FALSE(shared::process_alive(pid));
  EXPECT_EQ(card_sessions(), std::vector<std::string>{"s2"});

  // The clean-up runs on the runtime after the delete has answered.
  EXPECT_TRUE(eventually([&] {
    return !fs::exists(folder) && !fs::exists(home() / "attachments" / "s1") &&
           !fs::exists(home() / "pi-sessions" / "s1.jsonl") && !has_branch("worktree-gone");
  }));
  auto deleted_events = emitted("session_deleted");
  ASSERT_EQ(deleted_events.size(), 2u);
  // The hidden child is announced before its parent.
  EXPECT_EQ(deleted_events[0], (nlohmann::json{{"sessionId", "kid"}}));
  EXPECT_EQ(deleted_events[1], (nlohmann::json{{"sessionId", "s1"}}));

  // A second delete finds nothing, still answers and emits again.
  auto twice = run(delete_session("s1", true, sink()));
  ASSERT_TRUE(twice);
  // The answer tells whether the session was there: true the first time, false now. The event
  // count goes from 2 to 3 and not to 4, because "kid" has left the index and is no longer found
  // as a child.
  EXPECT_FALSE(*twice);
  EXPECT_EQ(emitted("session_deleted").size(), 3u);

  // An unknown id is answered with false, but this one is an error: ids become file names, and
  // "../" would lead out of the log folder.
  EXPECT_FALSE(run(delete_session("../s1", true, sink())));
}

// Two hidden sessions that name each other as parent (an index written by
// hand or by another program): the walk over hidden children goes round the
// loop once, and both the worktree removal and the delete end.
TEST_F(LifecycleTest, ALoopOfHiddenParentsIsWalkedOnce) {
  make_repo(project());
  auto folder_a = add_worktree("loop-a");
  auto folder_b = add_worktree("loop-b");
  // "a" names a parent that is not in the index yet; adding a session does not require its parent
  // to exist.
  entry("a", "loop-a", "b");
  entry("b", "loop-b", "a");

  auto removed = run(remove_session_worktree("a"));
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_FALSE(fs::exists(folder_a));
  EXPECT_FALSE(fs::exists(folder_b));
  EXPECT_FALSE((*run(store::find_session("b")))->worktree_name);

  auto deleted = run(delete_session("a", true, sink()));
  ASSERT_TRUE(deleted) << deleted.error();
  EXPECT_FALSE(*run(store::find_session("a")));
  EXPECT_FALSE(*run(store::find_session("b")));
  auto deleted_events = emitted("session_deleted");
  // Two events for two sessions: "b" goes first as the child of "a", and the way back from "b" to
  // "a" does not delete "a" a second time.
  ASSERT_EQ(deleted_events.size(), 2u);
  EXPECT_EQ(deleted_events[0], (nlohmann::json{{"sessionId", "b"}}));
  EXPECT_EQ(deleted_events[1], (nlohmann::json{{"sessionId", "a"}}));
}

// A delete that fails (here the index cannot be saved) leaves the session as
// it was: still listed, its log and its waiting messages' copy kept, and
// open to the next event and message rather than refused as unknown.
TEST_F(LifecycleTest, AFailedDeleteLeavesTheSessionWorking) {
  entry("s1", std::nullopt);
  write_file(log_of("s1"), "");
  ASSERT_TRUE(run(record_agent_event("s1", records::HarnessKind::Kind::ClaudeCode,
                                     records::AssistantText{.text = "before"}, sink())));
  run(keep_queued_copy(
      QueuedMessage{.id = to_string(new_uuid_v7()), .session_id = "s1", .text = "wait"}));
  const fs::path copy = home() / "queued" / "s1.json";
  ASSERT_TRUE(fs::exists(copy));

  // Makes replacing index.json fail as if the disk were full, while writes to other files go on
  // working.
  store::fail_replaces_in_for_tests(home() / "sessions", ENOSPC, "index.json");
  auto deleted = run(delete_session("s1", true, sink()));
  // Cleared before the first ASSERT, which could leave the test with the failure still set, and
  // before the event recorded further down.
  store::fail_replaces_in_for_tests({}, 0);
  ASSERT_FALSE(deleted);
  EXPECT_TRUE(*run(store::find_session("s1")));
  EXPECT_TRUE(fs::exists(log_of("s1")));
  EXPECT_TRUE(fs::exists(copy));
  EXPECT_TRUE(emitted("session_deleted").empty());

  auto after = run(record_agent_event("s1", records::HarnessKind::Kind::ClaudeCode,
                                      records::AssistantText{.text = "after"}, sink()));
  ASSERT_TRUE(after) << after.error();
  // "before" took number 0 in the empty log, so "after" gets 1: the failed delete did not restart
  // the numbering.
  EXPECT_EQ(after->seq, 1u);
  EXPECT_EQ(logged("s1").size(), 2u);
}

// A data directory that cannot be had fails the attachments step, and the
// steps after it are still tried: pi's file step says its own failure.
TEST_F(LifecycleTest, ACleanUpStepThatFailsDoesNotStopTheNext) {
  const fs::path not_a_folder = home() / "plain-file";
  write_file(not_a_folder, "x");
  // NOLM_HOME now names a plain file, so no folder can be made or opened below it.
  ScopedEnv elsewhere("NOLM_HOME", not_a_folder.c_str());
  // The data directory is remembered once it has been found, so the new NOLM_HOME counts only
  // after this. It is forgotten again after the run so that the next user looks it up anew.
  store::forget_data_dir_for_tests();
  ::testing::internal::CaptureStderr();
  // Called directly and waited for, unlike the clean-up a delete starts in the background, so all
  // its output is there when the capture is read.
  run(clean_up_deleted_session(std::nullopt, "s1"));
  const std::string printed = ::testing::internal::GetCapturedStderr();
  store::forget_data_dir_for_tests();
  EXPECT_NE(printed.find("could not delete attachments for s1: failed to delete session "
                         "attachments: "),
            std::string::npos)
      << printed;
  EXPECT_NE(printed.find("could not delete pi's session file for s1: "), std::string::npos)
      << printed;
}

// The fake Claude Code with a server it started: stopping ends both, and
// the delete's log removal does not wait for the clean-up.
class FakeAgentStopTest : public testing::FakeClaudeTest {};

TEST_F(FakeAgentStopTest, StopAndDeleteEndTheServingAgentTree) {
  for (const char* id : {"s1", "s2"}) {
    auto agent = started(id);
    // Read before the agent is moved into the slot, after which this variable no longer holds it.
    const auto pid = static_cast<uint32_t>(agent.child->pid());
    ASSERT_NE(serve(agent), 0);
    auto below = children_of(pid, 1);
    // Pins that the server really is a child of the agent; without it the later check that all are
    // gone would pass on an empty list.
    ASSERT_EQ(below.size(), 1u);
    put_in_slot(id, std::move(agent));
    if (std::string(id) == "s1") {
      ASSERT_TRUE(run(stop_session(id)));
      EXPECT_TRUE(*run(store::find_session(id)));
      EXPECT_TRUE(std::filesystem::exists(log_of(id)));
    } else {
      auto deleted = run(delete_session(id, true, sink()));
      ASSERT_TRUE(deleted) << deleted.error();
      EXPECT_TRUE(*deleted);
      EXPECT_FALSE(std::filesystem::exists(log_of(id)));
      EXPECT_FALSE(*run(store::find_session(id)));
    }
    EXPECT_TRUE(all_gone(below)) << id;
    EXPECT_TRUE(all_gone({pid})) << id;
    // The slot may let go of its agent a little after the call has answered, so this is awaited.
    EXPECT_TRUE(eventually([&] { return !run(has_live_agent(id)); })) << id;
  }
}

}  // namespace
}  // namespace nolm::engine
