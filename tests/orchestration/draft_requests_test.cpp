// Drafts written, removed and started through the request server against a
// real repository with the fake Claude Code: what a draft stores, the
// refusals that store nothing, and start_draft's take-out and put-back.

#include "orchestration/draft_requests.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <set>

#include "drafts/drafts.h"
#include "live_sessions_support.h"
#include "request_server_support.h"
#include "session_actions/session_base.h"

namespace nolm::orchestration {
namespace {

using namespace nolm::orchestration::testing;
using nlohmann::json;

class DraftRequestsTest : public LiveSessionsTest {
 protected:
  // The record of taken ids lives outside the fixture, so it is cleared on both sides of a test.
  // The tests reuse ids such as "d1", and one test's starts must not affect the next one's.
  DraftRequestsTest() { drafts::forget_taken_ids_for_tests(); }
  ~DraftRequestsTest() override { drafts::forget_taken_ids_for_tests(); }

  json ask(std::string cmd, json request) {
    return server_.ask(std::move(cmd), std::move(request));
  }
  // Reads the list with drafts marked as starting still in it, unlike drafts::listed_drafts. A
  // failed read gives a null value, for which empty() is true, but the expectation above it has
  // already failed the test by then.
  json stored() {
    auto values = run(drafts::read_drafts());
    EXPECT_TRUE(values) << values.error();
    return values ? json(*values) : json();
  }
  // Counts from the start of the test. Drafts saved through put_draft announce nothing, so the
  // number covers just what the requests under test did.
  size_t changes() const { return emitted("drafts_changed").size(); }
  // A draft written straight into "drafts.json", as another client left it.
  void put_draft(const std::string& id, std::optional<std::string> base,
                 std::string prompt = "from the list", ApprovalPolicy mode = ApprovalPolicy::Auto) {
    // The harness is left unset and the creation time is fixed. The defaults describe a draft that
    // can start: a worktree, a model and no base unless the test gives one.
    protocol::StoredDraft draft{.id = id,
                                .prompt = std::move(prompt),
                                .project_path = project(),
                                .model = "opus",
                                .use_worktree = true,
                                .created = "2026-01-02T03:04:05.678Z",
                                .base = std::move(base),
                                .permission_mode = mode};
    ASSERT_TRUE(run(drafts::save_draft(drafts::draft_value(draft))));
  }

  RequestServer server_{home(), sink()};
};

// The parent session is at plan, so the request for bypassPermissions is lowered to plan and the
// answer carries a warning. The draft is still stored: a mode that is too loose is capped, not
// refused.
TEST_F(DraftRequestsTest, ADraftStoresItsSettingsWithAWorktreeAndTheBaseAsWritten) {
  add_session("parent", ApprovalPolicy::Plan);
  auto made = ask("create_draft", {{"prompt", "  fix it  "},
                                   {"projectPath", project()},
                                   {"base", "origin/main"},
                                   {"effort", "high"},
                                   {"parentSessionId", "parent"},
                                   {"permissionMode", "bypassPermissions"}});
  ASSERT_EQ(made["status"], "draft") << made.dump();
  EXPECT_EQ(made["warning"],
            "Asked for bypassPermissions, got plan: a task cannot run looser than the session "
            "that starts it.");
  const json list = stored();
  ASSERT_EQ(list.size(), 1u);
  const json& draft = list[0];
  EXPECT_EQ(draft["useWorktree"], true);
  EXPECT_EQ(draft["base"], "origin/main");  // not resolved to a commit
  // The spaces around the prompt are kept. Trimming matters only for deciding whether a prompt is
  // blank, as the refusal of " \n " in the next test shows.
  EXPECT_EQ(draft["prompt"], "  fix it  ");
  EXPECT_EQ(draft["projectPath"], project());
  EXPECT_EQ(draft["harness"], "claude_code");
  EXPECT_EQ(draft["model"], "opus");
  EXPECT_EQ(draft["effort"], "high");
  EXPECT_EQ(draft["permissionMode"], "plan");
  EXPECT_EQ(draft["fast"], false);
  // The eleven keys are id, prompt, projectPath, harness, model, effort, useWorktree, created,
  // base, permissionMode and fast. Storing one more field changes this count.
  EXPECT_EQ(draft.size(), 11u);  // the calling session is not recorded
  const std::string id = draft["id"];
  ASSERT_EQ(id.size(), 36u);
  // In the 36-character text of a UUID, index 14 is the version digit: eight digits, a dash, four
  // digits and a dash come before it. Version 4 ids are random, so two equal requests get
  // different ids.
  EXPECT_EQ(id[14], '4');
  // The whole object is compared, so the answer's draft has exactly these eight keys. The base,
  // the permission mode and the fast flag are stored but not part of it.
  EXPECT_EQ(made["draft"], (json{{"id", id},
                                 {"prompt", "  fix it  "},
                                 {"projectPath", project()},
                                 {"harness", "claude_code"},
                                 {"model", "opus"},
                                 {"effort", "high"},
                                 {"useWorktree", true},
                                 {"created", draft["created"]}}));
  EXPECT_EQ(changes(), 1u);

  // A second draft of the same request gets an id of its own.
  auto again = ask("create_draft", {{"prompt", "  fix it  "}, {"projectPath", project()}});
  ASSERT_EQ(again["status"], "draft");
  EXPECT_NE(again["draft"]["id"], id);
  EXPECT_EQ(stored().size(), 2u);
}

TEST_F(DraftRequestsTest, RefusalsStoreNothingAndAnnounceNothing) {
  // The expected text is taken from resolve_base itself, so the draft request must pass that error
  // on unchanged, whatever its wording is.
  const std::string bad_base = run(session_actions::resolve_base("no-such-ref", project())).error();
  const std::string bot = add_bot("b1", "Ada");
  // An empty message means that any error will do. The "ghost" case also lacks a project, so its
  // expected text shows that the parent is looked up before the project is demanded.
  struct Case {
    json request;
    std::string message;
  } cases[] = {
      {{{"prompt", " \n "}, {"projectPath", project()}}, "a draft needs a prompt"},
      {{{"prompt", "x"}, {"parentSessionId", "ghost"}}, "no session ghost"},
      {{{"prompt", "x"}}, "no project \u2014 run this inside a git repo or pass --project"},
      {{{"prompt", "x"}, {"projectPath", project()}, {"base", "no-such-ref"}}, bad_base},
      {{{"prompt", "x"}, {"projectPath", project()}, {"effort", "huge"}},
       "unknown effort huge \u2014 try low, medium, high, xhigh, max or ultra"},
      {{{"prompt", "x"}, {"projectPath", project()}, {"model", "nonesuch"}}, ""},
  };
  for (const auto& c : cases) {
    auto answer = ask("create_draft", c.request);
    ASSERT_EQ(answer["status"], "error") << c.request.dump();
    if (!c.message.empty()) {
      EXPECT_EQ(answer["message"], c.message);
    }
  }
  // add_bot's result is used as the project path here, and such a project is refused. The wording
  // is left open.
  auto in_bot = ask("create_draft", {{"prompt", "x"}, {"projectPath", bot}});
  EXPECT_EQ(in_bot["status"], "error");
  // Checked once after all seven refusals: a single one that stored or announced something would
  // show up here.
  EXPECT_TRUE(stored().empty());
  EXPECT_EQ(changes(), 0u);
}

// The task is at manual and its parent is a bot's chat. Its request is lowered to auto, not to the
// task's own manual. A manual session without a bot above it caps at manual, as
// AStartedDraftRunsNoLooserThanTheSessionThatStartsIt checks.
TEST_F(DraftRequestsTest, ABotsTaskAskingForMoreThanItsManualSessionGetsAuto) {
  const std::string bot = add_bot("b1", "Ada");
  new_session("chat", bot);
  new_session("task", "", "chat");
  change_entry("task",
               [](records::SessionIndexItem& e) { e.permission_mode = ApprovalPolicy::Manual; });
  auto made = ask("create_draft", {{"prompt", "x"},
                                   {"projectPath", project()},
                                   {"parentSessionId", "task"},
                                   {"permissionMode", "bypassPermissions"}});
  ASSERT_EQ(made["status"], "draft") << made.dump();
  EXPECT_EQ(stored()[0]["permissionMode"], "auto");
  EXPECT_EQ(made["warning"],
            "Asked for bypassPermissions, got auto: a task cannot run looser than the session "
            "that starts it.");
}

// Of the three removals one succeeds, so there is one announcement. A failed removal must neither
// touch the other draft nor tell clients to reload.
TEST_F(DraftRequestsTest, RemovingTwiceFailsTheSecondTime) {
  put_draft("d1", std::nullopt);
  put_draft("d2", std::nullopt);
  auto removed = ask("remove_draft", {{"id", "d1"}});
  ASSERT_EQ(removed["status"], "draft") << removed.dump();
  EXPECT_EQ(removed["draft"]["id"], "d1");
  EXPECT_FALSE(removed.contains("warning"));
  EXPECT_EQ(ask("remove_draft", {{"id", "d1"}}),
            (json{{"status", "error"}, {"message", "no draft d1"}}));
  EXPECT_EQ(ask("remove_draft", {{"id", "unknown"}}),
            (json{{"status", "error"}, {"message", "no draft unknown"}}));
  ASSERT_EQ(stored().size(), 1u);
  EXPECT_EQ(stored()[0]["id"], "d2");
  EXPECT_EQ(changes(), 1u);
}

// Follows one draft from the list into a session: the base and the model come from the draft, the
// parent from the request. The session is not hidden because its parent belongs to no bot.
TEST_F(DraftRequestsTest, AStartedDraftRunsWithItsSettingsAndLeavesTheList) {
  add_session("parent");
  put_draft("d1", "main", "start me");
  auto started = ask("start_draft", {{"id", "d1"}, {"parentSessionId", "parent"}});
  ASSERT_EQ(started["status"], "created") << started.dump();
  EXPECT_EQ(started["base_ref"], "main");
  // A warning that is missing and one that is null both count as no warning.
  EXPECT_FALSE(started.contains("warning") && !started["warning"].is_null());
  const std::string id = started["session"]["sessionId"];
  const auto made = entry(id);
  EXPECT_EQ(made.parent_session_id, "parent");
  EXPECT_EQ(made.permission_mode, ApprovalPolicy::Auto);
  EXPECT_EQ(made.model, "opus");
  EXPECT_FALSE(made.hidden);
  EXPECT_TRUE(made.worktree_name.has_value());
  EXPECT_TRUE(stored().empty());
  // The one announcement is for taking the draft out. A start that succeeds does not announce the
  // list a second time.
  EXPECT_EQ(changes(), 1u);
  ASSERT_EQ(emitted("session_created").size(), 1u);
  // The answer arrives when the session is made, which can be before its first turn has run, so
  // the echo has to be waited for.
  EXPECT_TRUE(eventually([&] { return echoed(id, "start me"); }));
  // The same draft again is gone.
  EXPECT_EQ(ask("start_draft", {{"id", "d1"}}),
            (json{{"status", "error"}, {"message", "no draft d1"}}));
  EXPECT_EQ(changes(), 1u);
}

// A draft the user saved at bypassPermissions, started from inside a
// session, runs no looser than that session.
TEST_F(DraftRequestsTest, AStartedDraftRunsNoLooserThanTheSessionThatStartsIt) {
  add_session("manual", ApprovalPolicy::Manual);
  const std::string capped = ": a task cannot run looser than the session that starts it.";
  // proven goes into the caller's context and named into the request, so the two ways of having a
  // parent are tried apart. strictest caps at plan without any session being known. With none of
  // the three set, the draft keeps bypassPermissions and there is no warning.
  struct Case {
    std::string what;
    std::optional<std::string> proven, named;
    bool strictest;
    ApprovalPolicy mode;
    std::optional<std::string> warning;
  } cases[] = {
      {"a manual session's agent", "manual", std::nullopt, false, ApprovalPolicy::Manual,
       "Asked for bypassPermissions, got manual" + capped},
      {"held at the strictest mode", std::nullopt, std::nullopt, true, ApprovalPolicy::Plan,
       "Asked for bypassPermissions, got plan" + capped},
      {"the user naming a manual parent", std::nullopt, "manual", false, ApprovalPolicy::Manual,
       "Asked for bypassPermissions, got manual" + capped},
      {"the user", std::nullopt, std::nullopt, false, ApprovalPolicy::BypassPermissions,
       std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Every start takes its draft out of the list, so each case gets an id of its own, "d1" to
    // "d4".
    const std::string id = "d" + std::to_string(++n);
    put_draft(id, std::nullopt, "start me", ApprovalPolicy::BypassPermissions);
    auto context = ctx();
    // The request is handed to handle_request directly, not sent through server_, because the test
    // has to set the caller's fields itself.
    context.caller.session_id = c.proven;
    context.caller.strictest = c.strictest;
    auto started = answer_as<protocol::response::Created>(
        run(handle_request(context, protocol::StartDraft{.id = id, .parent_session_id = c.named})));
    EXPECT_EQ(started.warning, c.warning);
    EXPECT_EQ(entry(started.session.session_id).permission_mode, c.mode);
  }
}

// The parent given in the request is a bot's chat, and that alone makes the new session hidden:
// the stored draft says nothing about it.
TEST_F(DraftRequestsTest, ABotsTaskStartsItsDraftHidden) {
  const std::string bot = add_bot("b1", "Ada");
  new_session("chat", bot);
  put_draft("d1", std::nullopt);
  auto started = ask("start_draft", {{"id", "d1"}, {"parentSessionId", "chat"}});
  ASSERT_EQ(started["status"], "created") << started.dump();
  EXPECT_TRUE(entry(started["session"]["sessionId"]).hidden);
}

// The base is resolved after the draft has been taken out, so a branch that does not exist fails
// halfway and the draft must return. Comparing the whole list shows that its id, creation time and
// settings survive the round trip.
TEST_F(DraftRequestsTest, AFailedStartPutsTheDraftBackAsItWas) {
  put_draft("d1", "gone-branch");
  const json before = stored();
  const std::string bad_base = run(session_actions::resolve_base("gone-branch", project())).error();
  EXPECT_EQ(ask("start_draft", {{"id", "d1"}}), (json{{"status", "error"}, {"message", bad_base}}));
  EXPECT_EQ(stored(), before);
  EXPECT_EQ(changes(), 2u);  // taken out, put back
  EXPECT_TRUE(emitted("session_created").empty());
  // Put back, it can be taken again.
  EXPECT_EQ(ask("remove_draft", {{"id", "d1"}})["status"], "draft");
}

// A draft for an agent that is not installed goes back with the agent's
// refusal, also when another agent is installed.
TEST_F(DraftRequestsTest, ADraftForAMissingAgentGoesBackWithItsRefusal) {
  // Built by hand because put_draft does not set a harness, and the harness is what makes this
  // start fail.
  protocol::StoredDraft draft{.id = "d1",
                              .prompt = "go",
                              .project_path = project(),
                              .harness = records::HarnessKind::Kind::OpenCode,
                              .model = "opencode/big",
                              .use_worktree = true,
                              .created = "2026-01-02T03:04:05.678Z"};
  ASSERT_TRUE(run(drafts::save_draft(drafts::draft_value(draft))));
  const json before = stored();
  EXPECT_EQ(ask("start_draft", {{"id", "d1"}})["message"],
            "OpenCode isn't installed. Install it from https://opencode.ai/docs, then send again.");
  EXPECT_EQ(stored(), before);
}

// "mid" is one level below "top" and "deep" is two, which is where starting more sessions ends. No
// announcement at all, against two for a start that fails on its base, shows that the check comes
// before the take-out.
TEST_F(DraftRequestsTest, ACallerTwoLevelsDeepIsRefusedBeforeTheDraftIsTaken) {
  add_session("top");
  add_session("mid", ApprovalPolicy::Auto, "top");
  add_session("deep", ApprovalPolicy::Auto, "mid");
  put_draft("d1", std::nullopt);
  const json before = stored();
  auto refused = ask("start_draft", {{"id", "d1"}, {"parentSessionId", "deep"}});
  EXPECT_EQ(refused["message"],
            "this session is 2 levels deep already \u2014 a spawned session may create sessions, "
            "but those may not create more. Ask the user to start the next batch from a "
            "top-level session.");
  EXPECT_EQ(stored(), before);
  EXPECT_EQ(changes(), 0u);
  EXPECT_EQ(ask("start_draft", {{"id", "d1"}, {"parentSessionId", "ghost"}})["message"],
            "no session ghost");
  EXPECT_EQ(stored(), before);
}

// Two failures in a row: the missing branch stops the start, then the put-back passed in by the
// test fails as well. The error must hold both reasons and the full prompt, line break included,
// so the user's text is still at hand.
TEST_F(DraftRequestsTest, WhenThePutBackFailsTooTheAnswerQuotesThePrompt) {
  put_draft("d1", "gone-branch", "line one\nline two");
  const json before = stored();
  const std::string bad_base = run(session_actions::resolve_base("gone-branch", project())).error();
  auto context = ctx();
  // Stands in for the write that returns the draft, and fails without touching the file.
  // start_draft is called directly below because this function is an argument of it.
  PutBack failing = [](json) -> asio::awaitable<Result<>> {
    co_return std::unexpected(std::string("could not write drafts.json: disk full"));
  };
  auto started = run(start_draft(context, protocol::StartDraft{"d1", std::nullopt}, failing));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), bad_base +
                                 ", and the draft could not be put back (could not write "
                                 "drafts.json: disk full). It read:\nline one\nline two");
  // Still in the file, marked as starting a session that was never made:
  // listed nowhere, and listed again after the next start's settling.
  const json left = stored();
  ASSERT_EQ(left.size(), 1u);
  // Taking a draft out marks it in the file instead of deleting it, so a start that is cut short
  // loses nothing. listed_drafts leaves marked drafts out, while stored() still shows them.
  EXPECT_TRUE(left[0].contains("startingSession")) << left;
  EXPECT_TRUE(run(drafts::listed_drafts()).value().empty());
  // Only the take-out was announced; a put-back that failed has changed nothing to tell clients
  // about.
  EXPECT_EQ(changes(), 1u);
  // Settling finds that the marked draft has no session and removes the mark. The list then equals
  // the one from before the start, so no trace of the key may remain.
  run(settle_cut_draft_starts(sink()));
  EXPECT_EQ(json(run(drafts::listed_drafts()).value()), before);
}

// Each creation adds to the same stored list. If two of them overlapped between reading and
// writing, one draft would be lost and the count would fall below eight. The set of ids catches
// duplicates in the same way.
TEST_F(DraftRequestsTest, DraftsMadeAndStartedAtOnceAreEachKeptOrStartedOnce) {
  constexpr int kDrafts = 8;
  std::vector<std::future<json>> made;
  for (int i = 0; i < kDrafts; ++i) {
    // The async policy forces a thread for each request. With the default policy a call could be
    // put off until get(), and the requests would then run one after another.
    made.push_back(std::async(std::launch::async, [this, i] {
      return ask("create_draft",
                 {{"prompt", "task " + std::to_string(i)}, {"projectPath", project()}});
    }));
  }
  std::set<std::string> ids;
  for (auto& answer : made) ids.insert(answer.get()["draft"]["id"].get<std::string>());
  EXPECT_EQ(ids.size(), size_t{kDrafts});
  EXPECT_EQ(stored().size(), size_t{kDrafts});

  // Two starts of one draft: one session, one "no draft".
  const std::string id = *ids.begin();
  auto first = std::async(std::launch::async, [&] { return ask("start_draft", {{"id", id}}); });
  auto second = std::async(std::launch::async, [&] { return ask("start_draft", {{"id", id}}); });
  // Either start may win, so the statuses are compared without regard to order. Eight drafts less
  // the one that was started leaves seven; a loser that put the draft back would leave eight.
  std::multiset<std::string> statuses = {first.get()["status"], second.get()["status"]};
  EXPECT_EQ(statuses, (std::multiset<std::string>{"created", "error"}));
  EXPECT_EQ(stored().size(), size_t{kDrafts - 1});
}

}  // namespace
}  // namespace nolm::orchestration
