// Requests on one session against real sessions of the fake Claude Code:
// rename, stop, settle, set aside, need, detach, and the change events.

#include "orchestration/session_requests.h"

#include <gtest/gtest.h>

#include "bots/session_notes.h"
#include "live_sessions_support.h"
#include "orchestration/messages.h"
#include "orchestration/request_handler.h"
#include "session_actions/bot_commands.h"
#include "session_actions/session_commands.h"
#include "store/session_updates.h"
#include "store/sessions_changed.h"

namespace nolm::orchestration {
namespace {

using testing::run;

// Sends session requests through the handlers and checks three things for each: the answer or its
// error text, the stored index entry, and the events that reached the sink. Most tests seed
// sessions with new_session, take a context from ctx() and pass requests to handle_request; some
// go through handle_cli_request, session_actions or the store instead. The two fixture helpers put
// a session into states that requests depend on: a turn that stays open, and a git worktree of its
// own. Emitted events pile up over a test, so a count such as changed_ids().size() includes those
// of earlier requests, and moving a request changes later expectations.
class SessionRequestsTest : public testing::LiveSessionsTest {
 protected:
  // Returns once the engine reports the turn as running, so that a request sent next really meets
  // a session in mid-turn. ASSERT_* needs a void function and leaves only this helper: after a
  // failure here the calling test still goes on.
  void start_hanging_turn(const std::string& id) {
    auto sent = run(send_session_message(id, "hang", std::nullopt, std::nullopt, sink()));
    ASSERT_TRUE(sent) << sent.error();
    ASSERT_TRUE(eventually([&] { return run(engine::is_turn_running(id)); }));
  }
  // A real worktree of the project named `name`, made the session's folder.
  std::filesystem::path give_worktree(const std::string& id, const std::string& name) {
    // For the name "w1" this gives .claude/worktrees/w1 under the project, on the branch
    // "worktree-w1".
    auto folder = std::filesystem::path(project()) / ".claude" / "worktrees" / name;
    nolm::testing::git_in(project(),
                          {"worktree", "add", "-q", "-b", "worktree-" + name, folder.string()});
    // Git has made the folder by now, so the entry never points at a missing one. Settling with
    // deletion depends on worktree_name: a session without it is refused as having no worktree of
    // its own.
    change_entry(id, [&](records::SessionIndexItem& e) {
      e.cwd = folder.string();
      e.worktree_name = name;
    });
    return folder;
  }
};

TEST_F(SessionRequestsTest, RenameLocksTheTitleAndAnswersTheSession) {
  new_session("s1");
  auto context = ctx();
  auto answer = run(handle_request(context, protocol::RenameSession{"s1", "Tidy the docs"}));
  auto session = answer_as<protocol::response::Session>(answer).session;
  EXPECT_EQ(session.title, "Tidy the docs");
  EXPECT_TRUE(entry("s1").title_locked);
  // Read before the next rename, so exactly one event is expected, and it must report the lock
  // together with the title.
  auto titles = emitted("session_title");
  ASSERT_EQ(titles.size(), 1u);
  EXPECT_EQ(
      titles[0],
      (nlohmann::json{{"sessionId", "s1"}, {"title", "Tidy the docs"}, {"titleLocked", true}}));
  // A locked title takes the user's next rename, but no automatic title.
  answer = run(handle_request(context, protocol::RenameSession{"s1", "Again"}));
  EXPECT_EQ(answer_as<protocol::response::Session>(answer).session.title, "Again");
  // The automatic title call succeeds although the title is locked; it just changes nothing. That
  // is why the stored title is checked as well as the result.
  ASSERT_TRUE(run(store::set_session_title("s1", "auto")));
  EXPECT_EQ(entry("s1").title, "Again");
  // The title is stored without the blanks around it.
  answer = run(handle_request(context, protocol::RenameSession{"s1", "  Spaced out \n"}));
  EXPECT_EQ(answer_as<protocol::response::Session>(answer).session.title, "Spaced out");

  // The title " \t " is blank once trimmed and gets the same error as "". An unknown session is
  // refused by its id.
  struct Case {
    protocol::RenameSession req;
    std::string error;
  } cases[] = {{{"s1", ""}, "A session title cannot be empty"},
               {{"s1", " \t "}, "A session title cannot be empty"},
               {{"nope", "x"}, "no session nope"}};
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(run(handle_request(context, c.req))), c.error);
  }
}

// A rename to another spelling of the bot's own name renames its chats and
// tells the bot; the same name again changes no chat and tells nothing.
TEST_F(SessionRequestsTest, ABotsRenameReachesItsChatsOnlyWhenTheNameChanges) {
  // The chat belongs to the bot through this shared folder. Two further bots share the name "Twin"
  // so that a lookup by name can be ambiguous.
  const std::string folder = add_bot("b1", "ada");
  add_bot("b2", "Twin");
  add_bot("b3", "Twin");
  add_session("chat", records::ApprovalPolicy::Auto, std::nullopt, folder);
  auto context = ctx();
  auto rename = [&](const std::string& bot, const std::string& name) {
    return run(handle_cli_request(context, protocol::Request(protocol::RenameBot{bot, name})));
  };

  // The chat keeps its seeded title "session chat", which shows that an unchanged name is not
  // copied onto it. The notices are checked here, before the next rename, so that the text found
  // later can only come from that one.
  auto same = rename("ada", "ada");
  EXPECT_EQ(answer_as<protocol::response::Bot>(same).bot.name, "ada");
  EXPECT_EQ(entry("chat").title, "session chat");
  EXPECT_EQ(bots::take_folder_notices(folder), "");

  // The bot is found by its current name, and the new one is trimmed: "  Ada " is stored as "Ada".
  // It differs from "ada" only in case, which is enough to count as a change.
  auto recased = rename("ada", "  Ada ");
  EXPECT_EQ(answer_as<protocol::response::Bot>(recased).bot.name, "Ada");
  EXPECT_EQ(entry("chat").title, "Ada");
  EXPECT_EQ(bots::take_folder_notices(folder),
            "[Nolm: The user renamed you from \"ada\" to \"Ada\". Your name is Ada now.]\n\n");

  // The name to look up matches two bots, so the request is refused with their ids and neither is
  // picked.
  EXPECT_EQ(error_of(rename("Twin", "Tess")),
            "2 bots are named \"Twin\" \u2014 name one by id: b2, b3");
  // Names of other bots are compared after trimming and without regard to case: " twin " becomes
  // "twin" and collides with "Twin". The bot's own name is no obstacle, as the change from "ada"
  // to "Ada" showed.
  EXPECT_EQ(error_of(rename("Ada", " twin ")), "there is already a bot named \"twin\"");
  EXPECT_EQ(error_of(rename("Ada", "   ")), "a bot needs a name");
  EXPECT_EQ(entry("chat").title, "Ada") << "a refused rename renames nothing";
}

// An edit tells of the bots each time, and of the chat only when its
// permission mode really changes.
TEST_F(SessionRequestsTest, ABotsEditChangesItsChatsModeOnlyWhenItDiffers) {
  using records::ApprovalPolicy;
  using Names = std::vector<std::string>;
  const std::string folder = add_bot("b1", "Ada");
  add_bot("b2", "Bo");
  add_session("chat", ApprovalPolicy::Auto, std::nullopt, folder);
  // Makes one edit and returns the names of just the events it caused, in order. It notes how many
  // lines exist beforehand and reads from there, keeping each line's text up to the first space; a
  // line without a space would be kept whole.
  auto edit = [&](const std::string& bot, const std::string& name,
                  std::optional<ApprovalPolicy> mode) {
    const size_t before = emitted_lines().size();
    auto edited = run(session_actions::edit_bot(bot, name, std::nullopt, mode, sink()));
    EXPECT_TRUE(edited) << edited.error();
    Names names;
    const auto lines = emitted_lines();
    for (size_t i = before; i < lines.size(); ++i)
      names.push_back(lines[i].substr(0, lines[i].find(' ')));
    return names;
  };
  // The names passed are the bots' present ones throughout, so the mode is the only thing that
  // varies. Without a mode the chat's own mode is left alone.
  EXPECT_EQ(edit("b1", "Ada", std::nullopt), Names{"bots_changed"});
  EXPECT_EQ(edit("b2", "Bo", ApprovalPolicy::Plan), Names{"bots_changed"}) << "no chat";
  EXPECT_EQ(edit("b1", "Ada", ApprovalPolicy::Auto), Names{"bots_changed"}) << "its mode already";
  // The vectors are compared in order, so this also fixes the sequence: the bots first, then the
  // chat's entry, then its mode. The outer parentheses keep the commas in the braces from
  // splitting the macro's arguments.
  EXPECT_EQ(edit("b1", "Ada", ApprovalPolicy::Plan),
            (Names{"bots_changed", "session_changed", "bot_permission_changed"}));
  EXPECT_EQ(entry("chat").permission_mode, ApprovalPolicy::Plan);
  EXPECT_EQ(emitted("bot_permission_changed").back()["sessionId"], "chat");
  EXPECT_EQ(emitted("bot_permission_changed").back()["permissionMode"], "plan");
}

TEST_F(SessionRequestsTest, StopInterruptsTheRunningTurnThroughTheAgent) {
  new_session("s1");
  auto context = ctx();
  // This stop already sends the agent one interrupt, which the count further down includes.
  EXPECT_EQ(error_of(run(handle_request(context, protocol::StopSession{{"s1"}}))), "(no error)")
      << "an idle live agent takes the interrupt too";
  start_hanging_turn("s1");
  auto answer = run(handle_request(context, protocol::StopSession{{"s1"}}));
  EXPECT_EQ(answer_as<protocol::response::Session>(answer).session.session_id, "s1");
  // Two interrupts are expected: one from the stop while idle and one from the stop during the
  // hanging turn. The answer can come before the agent has logged its line, hence the polling.
  EXPECT_TRUE(eventually([&] {
    auto lines = control_lines();
    return std::ranges::count_if(lines, [](const std::string& line) {
             return nlohmann::json::parse(line)["request"]["subtype"] == "interrupt";
           }) == 2;
  }));
  EXPECT_EQ(error_of(run(handle_request(context, protocol::StopSession{{"nobody"}}))),
            "no running session nobody");
}

TEST_F(SessionRequestsTest, SettleIsRefusedMidTurnButUnsettleIsNot) {
  new_session("s1");
  start_hanging_turn("s1");
  auto context = ctx();
  EXPECT_EQ(error_of(run(handle_request(context, protocol::SettleSession{"s1", true, false}))),
            "session s1 is mid-turn — settle it once the turn finishes, or stop it first");
  // The refusal comes before any change: the flag stays unset and no change event goes out.
  EXPECT_FALSE(entry("s1").archived);
  EXPECT_TRUE(changed_ids().empty());
  // Unsettling is taken while the turn runs, and deleteWorktree is then ignored.
  auto answer = run(handle_request(context, protocol::SettleSession{"s1", false, true}));
  EXPECT_EQ(answer_as<protocol::response::Session>(answer).session.session_id, "s1");
  // Unsettling leaves the agent at work; the turn that blocked settling is still open.
  EXPECT_TRUE(run(engine::is_turn_running("s1")));
  EXPECT_EQ(error_of(run(handle_request(context, protocol::SettleSession{"gone", true, false}))),
            "no session gone");
}

TEST_F(SessionRequestsTest, SettlingArchivesTheFamilyStopsAgentsAndDeletesTheWorktree) {
  new_session("top");
  // A hidden child of "top" in the default folder. Only "top" gets a worktree below, so the child
  // can be settled solely as part of the family.
  new_session("child", "", "top", true);
  auto folder = give_worktree("top", "w1");
  // Makes sure there is an agent to stop; otherwise its absence later would prove nothing.
  ASSERT_TRUE(run(engine::has_live_agent("child")));
  auto context = ctx();

  auto answer = run(handle_request(context, protocol::SettleSession{"top", true, true}));
  auto summary = answer_as<protocol::response::Session>(answer).session;
  EXPECT_FALSE(summary.worktree_name) << "the answer shows the state after the change";
  EXPECT_TRUE(entry("top").archived);
  EXPECT_TRUE(entry("top").worktree_removed);
  EXPECT_TRUE(entry("child").archived) << "hidden descendants settle with it";
  EXPECT_FALSE(std::filesystem::exists(folder));
  // The agent may end after the request was answered, so this waits for it.
  EXPECT_TRUE(eventually([&] { return !run(engine::has_live_agent("child")); }));
  auto ids = changed_ids();
  EXPECT_EQ(std::ranges::count(ids, "top"), 2) << "once for the flag, once after the removal";
  EXPECT_GE(std::ranges::count(ids, "child"), 1);

  // No worktree of its own any more: refused before anything changes.
  EXPECT_EQ(error_of(run(handle_request(context, protocol::SettleSession{"top", true, true}))),
            "session top has no worktree of its own to delete");
  // Unsettling reaches the hidden child too, and it works although the worktree is gone for good.
  answer = run(handle_request(context, protocol::SettleSession{"top", false, false}));
  EXPECT_EQ(answer_as<protocol::response::Session>(answer).session.session_id, "top");
  EXPECT_FALSE(entry("top").archived);
  EXPECT_FALSE(entry("child").archived);
}

TEST_F(SessionRequestsTest, AFailedWorktreeRemovalLeavesTheSessionSettledWithItsCause) {
  new_session("s1");
  // Only the stored name changes; no worktree is made. The name passes the check for having a
  // worktree and is refused at the removal, after the session was archived.
  change_entry("s1", [](records::SessionIndexItem& e) { e.worktree_name = "../escape"; });
  auto context = ctx();
  auto answer = run(handle_request(context, protocol::SettleSession{"s1", true, true}));
  EXPECT_EQ(error_of(answer),
            "settled, but the worktree was not deleted: '../escape' is not a usable worktree "
            "name");
  EXPECT_TRUE(entry("s1").archived);
  // Both events go out even though the removal failed: one for the flag and one after the attempt.
  EXPECT_EQ(std::ranges::count(changed_ids(), "s1"), 2);
}

TEST_F(SessionRequestsTest, SettlingABotsChatSettlesItsOtherChats) {
  const std::string bot_path = add_bot("b1", "Bo");
  // Both chats run in the bot's folder, which makes them that bot's; "elsewhere" does not and must
  // stay untouched.
  new_session("chat-old", bot_path);
  new_session("chat-new", bot_path);
  new_session("elsewhere");
  auto context = ctx();
  auto answer = run(handle_request(context, protocol::SettleSession{"chat-new", true, false}));
  EXPECT_TRUE(answer_as<protocol::response::Session>(answer).session.session_id == "chat-new");
  EXPECT_TRUE(entry("chat-old").archived);
  EXPECT_FALSE(entry("elsewhere").archived);
  EXPECT_TRUE(eventually([&] { return !run(engine::has_live_agent("chat-old")); }));
}

TEST_F(SessionRequestsTest, SetAsideAndNeedChangeOneSessionAndAnnounceIt) {
  new_session("s1");
  auto context = ctx();
  auto answer = run(handle_request(context, protocol::SetAside{"s1", true}));
  EXPECT_EQ(answer_as<protocol::response::Session>(answer).session.session_id, "s1");
  EXPECT_TRUE(entry("s1").aside);
  EXPECT_EQ(changed_ids(), (std::vector<std::string>{"s1"}));

  answer = run(handle_request(context, protocol::SetNeed{"s1", "  Say go on PR #4 \n"}));
  // Checked first so that a refusal prints its error text. The next assertion likewise guards the
  // access through entry("s1").need.
  ASSERT_TRUE(std::holds_alternative<protocol::response::Session>(answer)) << error_of(answer);
  ASSERT_TRUE(entry("s1").need);
  EXPECT_EQ(entry("s1").need->text, "Say go on PR #4");
  EXPECT_EQ(emitted("session_changed").back()["need"]["text"], "Say go on PR #4");
  answer = run(handle_request(context, protocol::SetNeed{"s1", " \t"}));
  EXPECT_FALSE(entry("s1").need) << "white space alone clears the need";
  // Three events in all: set aside, need set, need cleared.
  EXPECT_EQ(changed_ids().size(), 3u);

  EXPECT_EQ(error_of(run(handle_request(context, protocol::SetNeed{"nobody", "x"}))),
            "no session nobody");
  EXPECT_EQ(error_of(run(handle_request(context, protocol::SetAside{"nobody", true}))),
            "no session nobody");
  EXPECT_EQ(changed_ids().size(), 3u) << "no event for an unknown session";
}

TEST_F(SessionRequestsTest, DetachClearsTheParentOfAHiddenChild) {
  new_session("top");
  new_session("child", "", "top", true);
  new_session("hidden-orphan");
  // This session is hidden but has no parent. Being hidden is enough for a detach to be accepted,
  // while "top", which is neither hidden nor a child, is refused below.
  change_entry("hidden-orphan", [](records::SessionIndexItem& e) { e.hidden = true; });
  auto context = ctx();
  for (const char* id : {"child", "hidden-orphan"}) {
    auto answer = run(handle_request(context, protocol::DetachSession{{id}}));
    auto summary = answer_as<protocol::response::Session>(answer).session;
    EXPECT_FALSE(summary.parent_session_id) << id;
    EXPECT_FALSE(summary.hidden) << id;
  }
  EXPECT_EQ(changed_ids(), (std::vector<std::string>{"child", "hidden-orphan"}));
  EXPECT_EQ(error_of(run(handle_request(context, protocol::DetachSession{{"top"}}))),
            "session top has no parent to detach from");
  EXPECT_EQ(error_of(run(handle_request(context, protocol::DetachSession{{"nobody"}}))),
            "no session nobody");
}

TEST_F(SessionRequestsTest, TheRequestHandlerAnswersThroughTheseBodies) {
  new_session("s1");
  auto context = ctx();
  // Each case is wrapped in the protocol::Request variant and must give the error of the handler
  // for its own kind, which shows that the dispatch reaches the right one.
  struct Case {
    protocol::Request request;
    std::string error;
  } cases[] = {
      {protocol::SetNeed{"nobody", "x"}, "no session nobody"},
      {protocol::DetachSession{{"s1"}}, "session s1 has no parent to detach from"},
      {protocol::SendMessage{"s1", " ", std::nullopt}, "a message needs some text"},
      {protocol::RenameSession{"s1", ""}, "A session title cannot be empty"},
      {protocol::React{"s1", "done"}, "only a bot's chat takes reactions"},
      {protocol::SettleSession{"s1", true, true},
       "session s1 has no worktree of its own to delete"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of(run(handle_cli_request(context, c.request))), c.error);
  for (protocol::Request ok : {protocol::Request{protocol::SetAside{"s1", true}},
                               protocol::Request{protocol::StopSession{{"s1"}}}}) {
    EXPECT_EQ(answer_as<protocol::response::Session>(run(handle_cli_request(context, ok)))
                  .session.session_id,
              "s1");
  }
  auto listed = run(handle_cli_request(context, protocol::ListDrafts{}));
  EXPECT_TRUE(answer_as<protocol::response::Drafts>(listed).drafts.empty());
  // One session is listed: the refused requests above created none, and setting "s1" aside does
  // not drop it from a listing of all.
  EXPECT_EQ(answer_as<protocol::response::Listed>(
                run(handle_cli_request(context, protocol::ListSessions{.all = true})))
                .sessions.size(),
            1u);
}

TEST_F(SessionRequestsTest, ChangeEventsSkipSessionsThatAreGone) {
  new_session("a");
  new_session("b");
  // The unknown id stands in the middle to show that it is passed over and the ids after it are
  // still announced, in the order given.
  run(store::emit_sessions_changed({"a", "missing", "b"}, sink()));
  EXPECT_EQ(changed_ids(), (std::vector<std::string>{"a", "b"}));
  // The event carries the whole index item as stored, not just the id.
  EXPECT_EQ(emitted("session_changed")[0],
            records::write_session_index_item(records::as_value, entry("a")));
}

TEST_F(SessionRequestsTest, AReactionIsRecordedInABotsChat) {
  const std::string bot_path = add_bot("b1", "Bo");
  new_session("chat", bot_path);
  new_session("plain");
  auto context = ctx();
  // The word is matched without regard to case: "DONE" is answered, and recorded, as the emoji.
  auto answer = run(handle_request(context, protocol::React{"chat", "DONE"}));
  EXPECT_EQ(answer_as<protocol::response::Reacted>(answer).emoji, "✅");
  bool recorded = false;
  // Each reaction found overwrites the flag, so the last one in the log decides; this test makes
  // only one.
  for (const auto& event : logged("chat")) {
    if (const auto* reaction = std::get_if<records::Reaction>(&event.payload)) {
      recorded = reaction->emoji == "✅";
    }
  }
  EXPECT_TRUE(recorded);
  EXPECT_EQ(error_of(run(handle_request(context, protocol::React{"plain", "done"}))),
            "only a bot's chat takes reactions");
  // An unknown session is reported as such, not as a chat that takes no reactions.
  EXPECT_EQ(error_of(run(handle_request(context, protocol::React{"nobody", "done"}))),
            "no session nobody");
}

}  // namespace
}  // namespace nolm::orchestration
