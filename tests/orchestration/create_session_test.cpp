// "create_session" carried out against real repositories around a bare
// origin with the fake Claude Code: every refusal, each kind of base, the
// answer and its event, the mode's cap from the sessions that start the
// task (named or proven), and the note on other bots' open work.

#include "orchestration/create_session.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <set>

#include "codex/codex_peer.h"
#include "orchestration_support.h"
#include "store/session_queries.h"
#include "support/source_paths.h"

namespace nolm::orchestration {
namespace {

using protocol::CreateSession;
using protocol::response::Created;
using protocol::response::Error;
using namespace nolm::orchestration::testing;

// Fixture for the tests below. A test seeds sessions and bots in the store, sends one request
// through handle_request, then compares three views of the outcome: the answer itself, the row
// read back from the store, and the events that reached the sink.
class CreateSessionTest : public OrchestrationTest {
 protected:
  // Runs the handler to its end before returning, so the context and the by-value request in this
  // frame outlive the coroutine that refers to them. The default caller has no proven session, so
  // whatever cap applies then comes from the parent the request names.
  protocol::Response create(CreateSession req, RequestCaller caller = {}) {
    RequestContext ctx{sink(), caller};
    return run(handle_request(ctx, req));
  }
  // The smallest request that succeeds: a prompt and the test project, with no parent, mode or
  // base. Tests change single fields from here, so a refusal or a cap can be put down to the field
  // they changed.
  CreateSession request(std::string prompt = "go") {
    CreateSession req;
    req.prompt = std::move(prompt);
    req.project_path = project();
    return req;
  }
  // The answer as "created"; fails the test otherwise.
  Created created(const protocol::Response& answer) {
    // Looks for the error first so that an unexpected refusal prints its own message. The failure
    // is not fatal: the caller goes on with an empty Created, and its later expectations then fail
    // as well.
    if (const auto* error = std::get_if<Error>(&answer)) {
      ADD_FAILURE() << error->message;
      return {};
    }
    const auto* out = std::get_if<Created>(&answer);
    EXPECT_NE(out, nullptr);
    return out ? *out : Created{};
  }
  records::SessionIndexItem stored(const std::string& id) {
    // Two layers to unwrap: the outer one is empty when the read failed, the inner one when no
    // session has this id. Either way the failure is recorded and an empty record returned, so
    // that callers need no check of their own.
    auto found = run(store::find_session(id));
    EXPECT_TRUE(found && *found) << id;
    return found && *found ? **found : records::SessionIndexItem{};
  }
  size_t session_count() { return run(store::load_sessions()).value().size(); }
};

// Sends a table of bad requests, each a good one with one change, and compares the whole message.
// Rows named "before" carry two faults at once, so the message that comes back also fixes the
// order of the checks.
TEST_F(CreateSessionTest, EveryRefusalNamesItsCauseAndLeavesNothingBehind) {
  // A chain of three: top is at depth 0, child at 1 and grandchild at 2. Creating from grandchild
  // is what the depth rows try.
  add_session("top");
  add_session("child", ApprovalPolicy::Auto, "top");
  add_session("grandchild", ApprovalPolicy::Auto, "child");
  const std::string bot_folder = add_bot("0190a000-0000-7000-8000-000000000001", "Ada");
  const auto plain = home() / "plain";
  std::filesystem::create_directories(plain);
  write_file(plain / "notes.txt", "x");
  // This folder is never created, so the session's working folder and project both point at
  // nothing. The row is seeded before the count is taken and does not disturb it.
  auto gone =
      session("gone", ApprovalPolicy::Auto, std::nullopt, (home() / "gone-project").string());
  gone.project_path = (home() / "gone-project").string();
  add(gone);
  const std::string deep =
      "this session is 2 levels deep already \u2014 a "
      "spawned session may create sessions, but "
      "those may not create more. Ask the user to start "
      "the next batch from a top-level session.";
  const std::string bot_refusal =
      "a bot's folder is not a project \u2014 pass --project <repo path>, or "
      "--no-worktree "
      "--project <folder> for work outside any repo";

  struct Case {
    std::string what;
    // Receives a request that would succeed and spoils it. The lambdas capture local paths by
    // reference, which holds because every case runs inside this function.
    std::function<void(CreateSession&)> change;
    std::string error;
    RequestCaller caller = {};
  };
  const std::vector<Case> cases = {
      {"blank prompt", [](CreateSession& r) { r.prompt = " \n\t "; }, "a session needs a prompt"},
      {"unknown parent, before the project",
       [](CreateSession& r) {
         // Two faults: the parent is unknown and no project is given. The expected message names
         // the parent, so the parent has to be looked up before the project is settled.
         r.parent_session_id = "nope";
         r.project_path.reset();
       },
       "no session nope"},
      {"depth through the named parent",
       [](CreateSession& r) { r.parent_session_id = "grandchild"; }, deep},
      {"depth through the proven caller", [](CreateSession&) {}, deep,
       RequestCaller{.pid = 1, .session_id = "grandchild"}},
      {"hidden alone", [](CreateSession& r) { r.hidden = true; },
       "--hidden needs a calling session: a hidden session shows only beside "
       "its parent"},
      {"no project", [](CreateSession& r) { r.project_path.reset(); },
       "no project to create the session in \u2014 pass --project, or run this "
       "from inside a "
       "repo"},
      {"bot folder", [&](CreateSession& r) { r.project_path = bot_folder; }, bot_refusal},
      {"bot folder with a trailing slash",
       [&](CreateSession& r) {
         // The same folder spelled differently must still be recognised, so a plain string
         // comparison with the bot's folder would not do. Setting no_worktree as well shows that
         // the refusal holds even with the option its message mentions.
         r.project_path = bot_folder + "/";
         r.no_worktree = true;
       },
       bot_refusal},
      {"base without a worktree, before the harness",
       [&](CreateSession& r) {
         // Three things are wrong here: a base together with no_worktree, and an unknown harness.
         // Only the clash of options is reported, so it has to be checked before the harness name.
         r.project_path = plain.string();
         r.no_worktree = true;
         r.base = "main";
         r.harness = "nope";
       },
       "--base starts a worktree, so it cannot go with --no-worktree"},
      {"no repository", [&](CreateSession& r) { r.project_path = plain.string(); },
       plain.string() + " is no git repository \u2014 pass --no-worktree to "
                        "run in it as it is"},
      // A mistyped --project is no repository either, but the way on is
      // another path, not --no-worktree.
      {"no such folder", [&](CreateSession& r) { r.project_path = (plain / "typo").string(); },
       (plain / "typo").string() + " does not exist \u2014 pass --project a folder that exists"},
      {"no such folder, without a worktree",
       [&](CreateSession& r) {
         // Doing without a worktree lifts the need for a repository, not the need for a folder:
         // the message is the same as in the row above.
         r.project_path = (plain / "typo").string();
         r.no_worktree = true;
       },
       (plain / "typo").string() + " does not exist \u2014 pass --project a folder that exists"},
      {"a file", [&](CreateSession& r) { r.project_path = (plain / "notes.txt").string(); },
       (plain / "notes.txt").string() +
           " is not a folder \u2014 pass --project a folder that exists"},
      {"the calling session's project gone",
       [&](CreateSession& r) {
         // With no project in the request, the parent's project is used. The caller typed no path
         // here, so the message speaks of restoring the folder instead of passing another
         // --project.
         r.parent_session_id = "gone";
         r.project_path.reset();
       },
       "The project folder " + (home() / "gone-project").string() +
           " no longer exists. Restore it, or remove the project from Nolm."},
      {"unknown harness", [](CreateSession& r) { r.harness = "Codex"; },
       "unknown harness \"Codex\" \u2014 try claude_code, codex, pi, fx, grok, "
       "opencode"},
      {"an agent not installed, beside one that is",
       [](CreateSession& r) { r.harness = "opencode"; },
       "OpenCode isn't installed. Install it from https://opencode.ai/docs, then send again."},
      {"unknown effort", [](CreateSession& r) { r.effort = "huge"; },
       "unknown effort huge \u2014 try low, medium, high, xhigh, max or ultra"},
      {"unknown mode", [](CreateSession& r) { r.permission_mode = "default"; },
       "unknown permission mode \"default\" \u2014 try auto, manual, plan or "
       "bypassPermissions"},
      {"base matching nothing", [](CreateSession& r) { r.base = "nowhere"; },
       "nowhere is neither a session id nor a branch, tag or commit in " + project() +
           " or on its remote"},
  };
  // Taken after the seeding, so the sessions added above are in both counts and any difference
  // comes from the refused requests.
  const size_t before = session_count();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh request for each row, so that one row's change cannot leak into the next.
    auto req = request();
    c.change(req);
    auto answer = create(req, c.caller);
    const auto* error = std::get_if<Error>(&answer);
    // Fatal, because the pointer is dereferenced on the next line. A request accepted by mistake
    // therefore ends the test here.
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->message, c.error);
  }
  EXPECT_EQ(session_count(), before);
  EXPECT_TRUE(emitted("session_created").empty());
  EXPECT_FALSE(std::filesystem::exists(home() / "report.json")) << "no agent was started";
}

// A branch of the project is worked on by its own name, here or fetched
// from the remote, detached at its tip where another tree has it checked
// out; origin's default branch, a session, a remote-tracking name, a tag or
// a commit gets a branch of the session's own.
TEST_F(CreateSessionTest, EachKindOfBaseStartsTheWorktreeAtItsCommit) {
  const auto& r = repos();
  // origin/feature lives only on the bare origin until it is asked for.
  git_in(r.scratch, {"checkout", "-q", "-b", "feature"});
  const std::string feature = commit_file(r.scratch, "feature.txt", "f\n");
  git_in(r.scratch, {"push", "-q", "origin", "feature"});
  // Leaves topic one commit ahead of main and then goes back to main. With topic checked out
  // nowhere, a worktree can take the branch itself.
  git_in(project(), {"checkout", "-q", "-b", "topic"});
  const std::string topic = commit_file(project(), "topic.txt", "t\n");
  git_in(project(), {"checkout", "-q", "main"});
  // The tag and local-only share topic's commit, so those rows differ only in the kind of name
  // given, and the different outcomes cannot come from the commit.
  git_in(project(), {"tag", "v1", topic});
  git_in(project(), {"branch", "local-only", topic});
  const std::string main_tip = git_in(project(), {"rev-parse", "HEAD"});
  // A session working on a branch of its own worktree.
  const auto tree = home() / "trees" / "w";
  // Git refuses to check out one branch in two worktrees. Holding work-w here is what makes the
  // base "work-w" end up detached, while the base "worker" names the session and gets a new branch
  // from the same commit.
  git_in(project(), {"worktree", "add", "-q", "-b", "work-w", tree.string(), topic});
  auto worker = session("worker", ApprovalPolicy::Auto, std::nullopt, tree.string());
  worker.worktree_name = "w";
  add(worker);

  // What HEAD of the new worktree is on: a new branch named after the worktree, the very branch
  // that was asked for, or no branch at all.
  enum class On { OwnBranch, TheBranch, Detached };
  struct Case {
    std::string base;
    std::string commit;
    std::string base_ref;
    On on;
  };
  // The rows run in order against one repository, and each worktree keeps its branch checked out.
  // So topic, local-only and feature are each asked for once; a second request for one of them
  // would find it taken, like work-w.
  const Case cases[] = {
      {"worker", topic, "work-w", On::OwnBranch},
      {"topic", topic, "topic", On::TheBranch},
      {"local-only", topic, "local-only", On::TheBranch},
      {"feature", feature, "feature", On::TheBranch},
      {"work-w", topic, "work-w", On::Detached},
      {"origin/feature", feature, "origin/feature", On::OwnBranch},
      {"v1", topic, "v1", On::OwnBranch},
      {main_tip.substr(0, 10), main_tip, main_tip.substr(0, 10), On::OwnBranch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    auto req = request();
    req.base = c.base;
    auto out = created(create(req));
    // The answer gives the base as it was typed, down to the ten-digit commit, except for a
    // session: "worker" comes back as that session's branch, work-w.
    EXPECT_EQ(out.base_ref, c.base_ref);
    const auto entry = stored(out.session.session_id);
    // Fatal, because the name is dereferenced below to build the expected branch name.
    ASSERT_TRUE(entry.worktree_name.has_value());
    EXPECT_NE(entry.cwd, project());
    EXPECT_EQ(git_in(entry.cwd, {"rev-parse", "HEAD"}), c.commit);
    // Git prints the branch name here, or the literal word HEAD when the worktree is detached.
    // That is how the three outcomes are told apart.
    const std::string head = git_in(entry.cwd, {"rev-parse", "--abbrev-ref", "HEAD"});
    switch (c.on) {
      case On::OwnBranch:
        EXPECT_EQ(head, "worktree-" + *entry.worktree_name);
        EXPECT_EQ(entry.branch, head);
        break;
      case On::TheBranch:
        EXPECT_EQ(head, c.base);
        EXPECT_EQ(entry.branch, c.base);
        break;
      case On::Detached: {
        EXPECT_EQ(head, "HEAD");
        // The stored row keeps the branch's name even though the worktree is detached, while the
        // session in the answer has no branch. Code that reads only the row cannot tell the two
        // states apart by this field.
        EXPECT_EQ(entry.branch, c.base);
        // The agent is told how to commit and push from there.
        const std::string note = "Another tree has " + c.base + " checked out";
        // The fake agent echoes its prompt, so a note given to the agent comes back in its text.
        // The agent runs on after the request is answered, hence the polling.
        EXPECT_TRUE(eventually([&] {
          for (const auto& e : emitted("agent_event"))
            if (e["sessionId"] == out.session.session_id &&
                e["payload"]["type"] == "assistant_text" &&
                e["payload"]["text"].get<std::string>().find(note) != std::string::npos)
              return true;
          return false;
        }));
        // And the caller that it is detached, and why.
        EXPECT_EQ(out.session.branch, std::nullopt);
        // The expected path is resolved through any symbolic links, since the warning gives the
        // tree's real path and the test's home may be reached through a link.
        EXPECT_EQ(out.warning, c.base + " is checked out in " +
                                   std::filesystem::canonical(tree).string() +
                                   ", so the worktree is detached at its tip.");
        break;
      }
    }
    // What the client reads to say "on branch" or "based on": a detached
    // tree is on no branch.
    EXPECT_EQ(out.session.branch == out.base_ref, c.on == On::TheBranch);
    if (c.on != On::Detached) {
      EXPECT_EQ(out.warning, std::nullopt);
    }
  }
  // Origin's default branch is as no base at all: a branch of the session's
  // own, which Claude Code makes itself.
  auto req = request();
  // The project has main checked out, so under the rule for other branches this would be detached
  // with a warning. The default branch is exempt and gets a branch of the session's own, though
  // base_ref still says main.
  req.base = "main";
  auto out = created(create(req));
  EXPECT_EQ(out.base_ref, "main");
  const auto entry = stored(out.session.session_id);
  ASSERT_TRUE(entry.worktree_name.has_value());
  EXPECT_EQ(entry.branch, "worktree-" + *entry.worktree_name);
  // The user's own checkout stays where it was.
  EXPECT_EQ(git_in(project(), {"rev-parse", "--abbrev-ref", "HEAD"}), "main");

  // A branch the project's own checkout is on: the worktree is detached at
  // its tip, and the answer says it is the project that has it.
  git_in(project(), {"checkout", "-q", "-b", "in-project", topic});
  req = request();
  req.base = "in-project";
  out = created(create(req));
  EXPECT_EQ(out.base_ref, "in-project");
  EXPECT_EQ(out.session.branch, std::nullopt);
  EXPECT_EQ(out.warning,
            "in-project is checked out in the project, so the worktree is detached at its tip.");
  EXPECT_EQ(git_in(stored(out.session.session_id).cwd, {"rev-parse", "--abbrev-ref", "HEAD"}),
            "HEAD");
}

// Follows one successful request through the answer, the stored row, the session_created event and
// the text the agent receives. The parent is in plan mode, so the looser mode asked for also has
// to show up as capped in each place.
TEST_F(CreateSessionTest, TheAnswerCarriesTheNewSessionAndItIsAnnounced) {
  add_session("parent", ApprovalPolicy::Plan);
  // The outer spaces are deliberate: blankness is judged without them, but the prompt must reach
  // the agent unchanged.
  auto req = request("  fix the tests  ");
  req.parent_session_id = "parent";
  req.title = "Tests";
  req.permission_mode = "bypassPermissions";
  req.effort = "high";
  auto out = created(create(req));
  EXPECT_EQ(out.base_ref, std::nullopt);
  EXPECT_EQ(out.warning,
            "Asked for bypassPermissions, got plan: a task cannot run looser than "
            "the session that starts it.");
  const auto entry = stored(out.session.session_id);
  EXPECT_EQ(out.session.title, "Tests");
  EXPECT_EQ(out.session.parent_session_id, "parent");
  EXPECT_EQ(out.session.project_path, project());
  EXPECT_EQ(out.session.machine, std::nullopt);
  EXPECT_FALSE(out.session.held);
  EXPECT_EQ(entry.permission_mode, ApprovalPolicy::Plan);
  EXPECT_EQ(entry.effort, records::Effort::High);
  // The request names no model, so this one was filled in while the session was created.
  EXPECT_EQ(entry.model, "opus");
  EXPECT_FALSE(entry.hidden);
  // A random (version 4) id.
  ASSERT_EQ(out.session.session_id.size(), 36u);
  // In the 8-4-4-4-12 form, index 14 is the first digit of the third group (8 + 1 + 4 + 1), where
  // a UUID keeps its version.
  EXPECT_EQ(out.session.session_id[14], '4');

  auto shown = emitted("session_created");
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0]["sessionId"], out.session.session_id);
  EXPECT_EQ(shown[0]["permissionMode"], "plan");
  // The agent gets the prompt as written.
  ASSERT_TRUE(eventually([&] {
    for (const auto& e : emitted("agent_event"))
      if (e["payload"]["type"] == "assistant_text" &&
          e["payload"]["text"] == "echo:   fix the tests  ")
        return true;
    return false;
  }));
}

// Starts six requests without waiting in between, so that they can overlap, then checks that no
// id, row or event was lost or shared.
TEST_F(CreateSessionTest, RequestsAtOnceEachCreateTheirOwnSession) {
  add_session("parent", ApprovalPolicy::Manual);
  constexpr int kRequests = 6;
  // Each body borrows its request and context until it ends.
  std::vector<std::unique_ptr<CreateSession>> requests;
  std::vector<std::unique_ptr<RequestContext>> contexts;
  std::vector<std::future<protocol::Response>> answers;
  for (int i = 0; i < kRequests; ++i) {
    requests.push_back(std::make_unique<CreateSession>(request("task " + std::to_string(i))));
    requests.back()->parent_session_id = "parent";
    // Even numbers run in the project folder and odd ones in worktrees, so both ways of creating a
    // session compete with each other.
    requests.back()->no_worktree = i % 2 == 0;
    contexts.push_back(std::make_unique<RequestContext>(RequestContext{sink(), {}}));
    // Returns at once with a future while the handler runs on the global runtime. Such a future
    // does not wait in its destructor, so nothing here holds the test back until get is called.
    answers.push_back(boost::asio::co_spawn(runtime::Runtime::global().executor(),
                                            handle_request(*contexts.back(), *requests.back()),
                                            boost::asio::use_future));
  }
  std::set<std::string> ids;
  // Waits for every request, which must happen before the vectors they borrow from go away. The
  // set drops duplicates, so a shared id would leave fewer than six.
  for (auto& answer : answers) ids.insert(created(answer.get()).session.session_id);
  EXPECT_EQ(ids.size(), size_t{kRequests});
  auto listed = run(store::load_sessions());
  ASSERT_TRUE(listed);
  size_t children = 0;
  for (const auto& entry : *listed) {
    // Skips the parent's own row. What is left must be exactly the ids that were answered: each is
    // in the set, and the count below matches its size.
    if (entry.parent_session_id != "parent") continue;
    ++children;
    EXPECT_TRUE(ids.contains(entry.session_id));
    // No mode was asked for, so each child ends up with its parent's.
    EXPECT_EQ(entry.permission_mode, ApprovalPolicy::Manual);
  }
  EXPECT_EQ(children, size_t{kRequests});
  EXPECT_EQ(emitted("session_created").size(), size_t{kRequests});
}

// The kind of folder refused above for being no repository is accepted once no_worktree is set:
// the session runs in the folder itself and its row has no worktree name.
TEST_F(CreateSessionTest, WithoutAWorktreeAFolderThatIsNoRepositoryServes) {
  const auto plain = home() / "plain";
  std::filesystem::create_directories(plain);
  write_file(plain / "notes.txt", "x");
  auto gone =
      session("gone", ApprovalPolicy::Auto, std::nullopt, (home() / "gone-project").string());
  gone.project_path = (home() / "gone-project").string();
  add(gone);
  auto req = request();
  req.project_path = plain.string();
  req.no_worktree = true;
  auto out = created(create(req));
  const auto entry = stored(out.session.session_id);
  EXPECT_EQ(entry.cwd, plain.string());
  EXPECT_EQ(entry.worktree_name, std::nullopt);
}

// The cap comes from the strictest session known to be behind the request. Naming a parent can
// therefore tighten the mode but not loosen it, and a caller whose session cannot be read counts
// as plan, the strictest mode.
TEST_F(CreateSessionTest, TheProvenCallerCapsTheModeWhateverTheRequestNames) {
  add_session("manual", ApprovalPolicy::Manual);
  add_session("loose", ApprovalPolicy::BypassPermissions);
  const std::string capped = ": a task cannot run looser than the session that starts it.";
  struct Case {
    std::string what;
    std::optional<std::string> parent;
    std::optional<std::string> proven;  // the caller's session
    // Set for a caller known to come from some session without it being known which. There is no
    // mode to cap by then, so plan is used, even though the parent named in that row is a loose
    // one.
    bool strictest;
    ApprovalPolicy mode;
    std::optional<std::string> warning;
  };
  // Every row asks for bypassPermissions, so the mode that results is the cap itself. In the
  // second row loose would allow it, but the proven session is manual and manual wins. The last
  // row proves a session that was never added to this store, which gives plan rather than no cap.
  const Case cases[] = {
      {"no parent named", std::nullopt, "manual", false, ApprovalPolicy::Manual,
       "Asked for bypassPermissions, got manual" + capped},
      {"a looser parent named", "loose", "manual", false, ApprovalPolicy::Manual,
       "Asked for bypassPermissions, got manual" + capped},
      {"outside every session", std::nullopt, std::nullopt, false,
       ApprovalPolicy::BypassPermissions, std::nullopt},
      {"escaped from a session", "loose", std::nullopt, true, ApprovalPolicy::Plan,
       "Asked for bypassPermissions, got plan" + capped},
      {"proven session no longer indexed", std::nullopt, "gone", false, ApprovalPolicy::Plan,
       "Asked for bypassPermissions, got plan" + capped},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto req = request();
    req.no_worktree = true;
    req.parent_session_id = c.parent;
    req.permission_mode = "bypassPermissions";
    RequestCaller caller;
    // The pid is the same in every row, including the one outside every session that gets what it
    // asked for, so a known process alone brings no cap.
    caller.pid = 1;
    caller.session_id = c.proven;
    caller.strictest = c.strictest;
    auto out = created(create(req, caller));
    EXPECT_EQ(out.warning, c.warning);
    EXPECT_EQ(stored(out.session.session_id).permission_mode, c.mode);
  }
}

// Covers what differs when a bot's chat starts the task: the session is hidden without being asked
// to be, its mode is capped at auto, and the warning lists other bots' open tasks in the same
// project.
TEST_F(CreateSessionTest, ABotsTaskIsHiddenAndWarnedOfOtherBotsOpenTasksInTheProject) {
  const std::string ada = add_bot("0190a000-0000-7000-8000-00000000000a", "Ada");
  const std::string bob = add_bot("0190a000-0000-7000-8000-00000000000b", "Bob");
  add_session("ada-chat", ApprovalPolicy::Manual, std::nullopt, ada);
  add_session("bob-chat", ApprovalPolicy::Auto, std::nullopt, bob);
  // Belongs to Bob only through its parent, the chat in his folder. The task itself lies in the
  // test project, where it overlaps with Ada's.
  auto bob_task = session("bob-task", ApprovalPolicy::Auto, "bob-chat");
  bob_task.title = "Port the parser";
  add(bob_task);
  // Another project's task is no overlap.
  auto elsewhere = session("bob-elsewhere", ApprovalPolicy::Auto, "bob-chat");
  elsewhere.project_path = (home() / "other").string();
  add(elsewhere);

  auto req = request();
  req.parent_session_id = "ada-chat";
  req.permission_mode = "bypassPermissions";
  req.no_worktree = true;
  auto out = created(create(req));
  EXPECT_TRUE(out.session.hidden);
  // Ada's chat is in manual, yet her task gets auto; an ordinary manual session would have capped
  // it at manual. Bypass is still refused.
  EXPECT_EQ(stored(out.session.session_id).permission_mode, ApprovalPolicy::Auto);
  // Two notes in one warning, joined by a newline, with the cap first. The task in the other
  // project is not listed.
  EXPECT_EQ(out.warning,
            "Asked for bypassPermissions, got auto: a task cannot "
            "run looser than the session "
            "that starts it.\nOther bots have open tasks in this "
            "project:\n- Bob: \"Port the "
            "parser\" (bob-task)\nIf this task overlaps one of "
            "theirs, ask that bot with `nolm "
            "bot send --ask` before going further.");

  // Bob hears of Ada's new task, not of his own.
  req.parent_session_id = "bob-chat";
  // With no mode asked for there is nothing to cap, so the warning holds only the note on other
  // bots.
  req.permission_mode.reset();
  auto from_bob = created(create(req)).warning.value_or("");
  EXPECT_NE(from_bob.find("\n- Ada: \""), std::string::npos) << from_bob;
  // Ada's task is hidden, and the note lists it all the same.
  EXPECT_NE(from_bob.find("(" + out.session.session_id + ")"), std::string::npos) << from_bob;
  EXPECT_EQ(from_bob.find("Bob:"), std::string::npos) << from_bob;
  // Another machine's caller that does not say it works for a bot is still
  // Ada's when its session is her chat here.
  req.parent_session_id.reset();
  req.permission_mode.reset();
  RequestContext ctx{sink(), {}};
  // Passes the caller in directly instead of having it worked out from the request. The bot_tree
  // flag is false, so only the session's place in Ada's folder can mark this as a bot's work.
  const dispatch::Caller remote{.session = stored("ada-chat"), .depth = 0, .bot_tree = false};
  auto from_far = created(run(handle_request(ctx, req, remote)));
  EXPECT_TRUE(from_far.session.hidden);
  EXPECT_EQ(stored(from_far.session.session_id).permission_mode, ApprovalPolicy::Auto);

  // A caller outside any bot gets no note.
  add_session("plain");
  req.parent_session_id = "plain";
  // By now both bots have open tasks in this project, so an empty warning means the note was held
  // back for this caller, not that there was nothing to list.
  auto plain = created(create(req));
  EXPECT_EQ(plain.warning, std::nullopt);
  EXPECT_FALSE(plain.session.hidden);
}

// The real Claude Code, offline against the scripted fake Messages API.
class RealClaudeCreateTest : public CreateSessionTest {
 protected:
  // The members change the environment before the body runs, so the child started below inherits
  // the new values. The test's own bin folder comes first in PATH and wins over an installed
  // claude.
  RealClaudeCreateTest()
      : path_("PATH", (std::string(NOLM_SOURCE_DIR) +
                       "/tests/peers/agents/node_modules/.bin:" + std::getenv("PATH"))
                          .c_str()),
        claude_home_("HOME", (home() / "claude-home").c_str()),
        tmp_("TMPDIR", home().c_str()),
        key_("ANTHROPIC_API_KEY", "sk-fake"),
        quiet_("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"),
        telemetry_("DISABLE_TELEMETRY", "1"),
        retries_("CLAUDE_CODE_MAX_RETRIES", "0") {
    std::filesystem::create_directories(home() / "claude-home");
    write_file(home() / "script.json", R"([{"text":"Hello from Claude."}])");
    runtime::Command fake;
    fake.argv = {std::string(NOLM_SOURCE_DIR) + "/tests/peers/fake_anthropic/fake_anthropic.py",
                 "--script", (home() / "script.json").string(), "--log",
                 (home() / "requests.jsonl").string()};
    fake.env = runtime::Environment::current();
    fake.std_out = runtime::Stdio::piped();
    auto child = runtime::ChildProcess::spawn(runtime::Runtime::global().executor(), fake);
    EXPECT_TRUE(child);
    fake_.emplace(std::move(*child));
    // Kept as a member so that the pipe stays open for as long as the fake runs, not just until
    // its first line is read.
    fake_out_.emplace(std::move(*fake_->take_stdout()));
    auto first = run(fake_out_->read_line());
    EXPECT_TRUE(first && *first);
    // The line is a five-character prefix followed by the port; substr(5) leaves the port. Reading
    // it also waits until the fake has started, so the address is known before any agent needs it.
    if (first && *first)
      base_url_.emplace("ANTHROPIC_BASE_URL", ("http://127.0.0.1:" + (*first)->substr(5)).c_str());
    // Executables may have been looked up under the old PATH, so those results are dropped now
    // that it has changed. The destructor does the same for the tests that follow.
    harness::reset_lookups_for_tests();
  }
  ~RealClaudeCreateTest() override { harness::reset_lookups_for_tests(); }

 private:
  nolm::testing::ScopedEnv path_, claude_home_, tmp_, key_, quiet_, telemetry_, retries_;
  // Optional because the value depends on the port, known only once the fake is running. Members
  // are destroyed in reverse order, so the child goes before the environment is put back.
  std::optional<nolm::testing::ScopedEnv> base_url_;
  std::optional<runtime::ChildProcess> fake_;
  std::optional<runtime::PipeReader> fake_out_;
};

TEST_F(RealClaudeCreateTest, ATaskFromAPlanSessionRunsTheRealAgentInItsOwnWorktree) {
  add_session("planner", ApprovalPolicy::Plan);
  // Creates the branch without checking it out, so the worktree can take topic itself and the
  // warning holds only the cap.
  git_in(project(), {"branch", "topic"});
  auto req = request("say hello");
  req.parent_session_id = "planner";
  req.base = "topic";
  req.permission_mode = "bypassPermissions";
  auto out = created(create(req));
  EXPECT_EQ(out.base_ref, "topic");
  EXPECT_EQ(out.warning,
            "Asked for bypassPermissions, got plan: a task cannot run looser than "
            "the session that starts it.");
  const auto entry = stored(out.session.session_id);
  EXPECT_EQ(entry.permission_mode, ApprovalPolicy::Plan);
  // This text exists only in the fake's script, so seeing it shows that the agent reached the fake
  // and that its answer came back as an event.
  ASSERT_TRUE(eventually([&] {
    for (const auto& e : emitted("agent_event"))
      if (e["sessionId"] == out.session.session_id && e["payload"]["type"] == "assistant_text" &&
          e["payload"]["text"] == "Hello from Claude.")
        return true;
    return false;
  }));
  // The real agent was started in plan mode, in the session's worktree.
  const std::string requests = read_file(home() / "requests.jsonl");
  EXPECT_NE(requests.find("say hello"), std::string::npos);
}

// The real pi, offline against the fake Messages API as its one provider.
class RealPiCreateTest : public CreateSessionTest {
 protected:
  RealPiCreateTest()
      : model_(home() / "fake", nlohmann::json::parse(R"([{"text":"Hello from pi."}])")),
        agent_dir_("PI_CODING_AGENT_DIR", (home() / "pi-agent").c_str()),
        pi_home_("HOME", (home() / "pi-home").c_str()),
        offline_("PI_OFFLINE", "1"),
        telemetry_("PI_TELEMETRY", "0"),
        path_("PATH",
              (codex::testing::codex_bin_dir().string() + ":" + std::getenv("PATH")).c_str()) {
    std::filesystem::create_directories(home() / "pi-agent");
    std::filesystem::create_directories(home() / "pi-home");
    // Brace depth matters: a list of string-led pairs becomes an object, while the extra pair of
    // braces after "models" makes an array with one object in it.
    nlohmann::json models = {
        {"providers",
         {{"fake",
           {{"baseUrl", "http://127.0.0.1:" + model_.port},
            {"api", "anthropic-messages"},
            {"apiKey", "sk-fake"},
            {"models", {{{"id", "fake-model"}, {"name", "Fake Model"}, {"input", {"text"}}}}}}}}}};
    write_file(home() / "pi-agent/models.json", models.dump());
    harness::reset_lookups_for_tests();
  }
  ~RealPiCreateTest() override { harness::reset_lookups_for_tests(); }

  // Declared before the environment members, and so started before them; its port is ready when
  // the constructor body writes models.json.
  codex::testing::FakeModel model_;

 private:
  nolm::testing::ScopedEnv agent_dir_, pi_home_, offline_, telemetry_, path_;
};

// The same manual caller leaves a Claude Code task in manual, but a pi task goes down to plan,
// even though only auto was asked for.
TEST_F(RealPiCreateTest, APiTaskFromAManualSessionRunsInPlanNotInPisLooserMode) {
  add_session("manual", ApprovalPolicy::Manual);
  auto req = request("say hello");
  req.harness = "pi";
  req.model = "fake-model";
  req.permission_mode = "auto";
  req.no_worktree = true;
  // The manual session is given as the proven caller and no parent is named, so the cap comes from
  // the caller alone.
  auto out = created(create(req, {.pid = 1, .session_id = "manual"}));
  EXPECT_EQ(out.warning,
            "Asked for auto, got plan: a task cannot run looser than the session "
            "that starts it.");
  const auto entry = stored(out.session.session_id);
  EXPECT_EQ(entry.harness, records::HarnessKind::Kind::Pi);
  EXPECT_EQ(entry.permission_mode, ApprovalPolicy::Plan);
  ASSERT_TRUE(eventually([&] {
    for (const auto& e : emitted("agent_event"))
      if (e["sessionId"] == out.session.session_id && e["payload"]["type"] == "assistant_text" &&
          e["payload"]["text"] == "Hello from pi.")
        return true;
    return false;
  }));
  // pi was started in plan mode: only its reading tools were offered.
  auto requests = model_.requests();
  // Fatal, because back() on an empty list is undefined.
  ASSERT_FALSE(requests.empty());
  std::vector<std::string> tools;
  for (const auto& tool : requests.back()["tools"]) tools.push_back(tool["name"]);
  // Sorted so that the order in which pi offers its tools does not matter. The comparison is
  // exact, so one extra tool that writes or runs commands would fail it.
  std::ranges::sort(tools);
  EXPECT_EQ(tools, (std::vector<std::string>{"find", "grep", "ls", "read"}));
}

}  // namespace
}  // namespace nolm::orchestration
