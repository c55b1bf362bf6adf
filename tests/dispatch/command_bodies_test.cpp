// The bodies bound to their owners, seen through the dispatcher: the one
// table of stand-ins and its failure forms, secrets kept out of answers,
// the git commands over a real repository, the session readers, the
// account and analytics commands and the agent commands' answer forms.

#include "dispatch/command_bodies.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <set>

#include <nlohmann/json.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "analytics/call_counts.h"
#include "analytics/feature_usage.h"
#include "dispatch/bodies.h"
#include "dispatch/dispatch.h"
#include "dispatch/stand_ins.h"
#include "events/event_sink.h"
#include "harness/binpath.h"
#include "harness/claude_code/command_cache.h"
#include "orchestration/bindings.h"
#include "records/session_index_item.h"
#include "runtime/runtime.h"
#include "session_actions/pr_note.h"
#include "store/data_dir.h"
#include "store/session_index.h"
#include "store/session_queries.h"
#include "store/session_updates.h"
#include "support/dispatch_call.h"
#include "support/git_repo.h"
#include "support/no_agents.h"
#include "support/temp_dir.h"

namespace nolm::dispatch {

// Answers show as their text in failures.
void PrintTo(const Answer& a, std::ostream* os) { *os << (a.ok ? "ok " : "err ") << a.text; }

namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

// Names come back in the order the sink delivered them, duplicates kept. The tests compare whole
// vectors with this, so an extra, missing or reordered event fails them as surely as a wrong name.
std::vector<std::string> names_of(const events::EventCapture& capture) {
  std::vector<std::string> names;
  for (const auto& e : capture.events()) names.push_back(e.name);
  return names;
}

// Each test gets a fresh folder as NOLM_HOME, so it starts with no sessions, settings or bots.
// Commands run through the dispatcher by name, while events are watched by opening an EventCapture
// on the fixture's sink at the point from which they matter.
class CommandBodies : public ::testing::Test {
 protected:
  // The environment variable is set in the initialiser list, before the body forgets the
  // remembered data folder. In the other order a lookup in between could settle on the previous
  // folder. Binding comes last, once the new folder is in force.
  CommandBodies() : home_("NOLM_HOME", (root / "data").c_str()) {
    store::forget_data_dir_for_tests();
    bind_command_bodies();
  }
  // The body of a destructor runs before the members go, so the bodies are unbound and the data
  // folder forgotten while the temporary folder and NOLM_HOME are still in place. The next test
  // then finds neither left over.
  ~CommandBodies() override {
    unbind_bodies_for_tests();
    store::forget_data_dir_for_tests();
  }
  // The answer's text is itself JSON: a string result arrives with its quotes, as in "idle", and a
  // missing one as the word null. That is why expectations use raw strings with inner quotes, or
  // parse the text first.
  Answer call(std::string command, const Json& args) {
    return nolm::testing::dispatch_json(std::move(command), args, sink);
  }
  // Has to be declared before home_, whose initialiser takes the path from it. Members are built
  // in the order of declaration, whatever the constructor's list says.
  TempDir root;
  ScopedEnv home_;
  events::EventSink sink;
};

// Every row names a command of the table that no owner has bound, and
// answers its own failure form; only the commands that answer null or an
// empty list whatever happens succeed.
TEST_F(CommandBodies, EveryStandInAnswersItsOwnFailureForm) {
  auto names = command_names();
  std::set<std::string_view> table(names.begin(), names.end());
  std::set<std::string_view> succeeding;
  // If the list of rows is empty, this body never runs and the test comes down to the empty set
  // compared at its end. The checks matter again as soon as a row is added.
  for (const StandIn& row : stand_ins()) {
    SCOPED_TRACE(std::string(row.command));
    EXPECT_TRUE(table.contains(row.command));
    EXPECT_EQ(detail::find_body(row.command), nullptr) << "bound, yet still a stand-in row";
    Answer answer = stand_in_answer(row.command);
    Json text = Json::parse(answer.text);
    // The row supplies the start of the sentence including its verb, and the fixed part begins
    // with a space. A row's text should therefore not end in one.
    std::string message = std::string(row.what) + " not available in this build yet.";
    switch (row.form) {
      case StandInForm::Message:
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(text, message);
        break;
      case StandInForm::IssueUnavailable:
        // This form wraps the same sentence in an object with a kind, so a client can tell it from
        // a plain message. The inner parentheses keep the macro from splitting the braces at their
        // commas.
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(text, (Json{{"kind", "other"}, {"detail", message}}));
        break;
      case StandInForm::NullFailure:
        EXPECT_EQ(answer, Answer::failure("null"));
        break;
      case StandInForm::NullSuccess:
      case StandInForm::EmptyList:
        EXPECT_TRUE(answer.ok);
        succeeding.insert(row.command);
        break;
    }
  }
  EXPECT_EQ(succeeding, (std::set<std::string_view>{}));
}

// transcribe_upload, the last stand-in, is now its own body: it too answers
// only once its arguments read.
TEST_F(CommandBodies, BodiesAnswerThroughTheDispatcherOnlyAfterTheirArgumentsRead) {
  // A case without an expected text asks for less: that the call fails and that its message opens
  // as an argument error. It suits refusals whose exact wording is not fixed here.
  struct Case {
    const char* command;
    Json args;
    Answer expected;
  };
  const Case cases[] = {
      {"transcribe_upload", Json{{"path", "/r/a.wav"}},
       Answer::failure(R"("/r/a.wav is not there any more: No such file or directory")")},
      // A record that does not read never reaches the row.
      {"transcribe_upload", Json::object(),
       Answer::failure(R"("invalid arguments to transcribe_upload: missing field `path`")")},
      {"transcribe_upload", Json::array({1}), Answer{false, ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
    Answer answer = call(c.command, c.args);
    if (c.expected.text.empty()) {
      EXPECT_FALSE(answer.ok);
      // The failure's text must parse as a JSON string, not merely contain the words.
      // get<std::string>() throws on another type, which fails the test too.
      EXPECT_TRUE(Json::parse(answer.text).get<std::string>().starts_with("invalid arguments to"));
    } else {
      EXPECT_EQ(answer.ok, c.expected.ok);
      EXPECT_EQ(answer.text, c.expected.text);
    }
  }
}

// The reader's messages quote the values they refuse; a secret's is cut out
// of them, in the object and in the array form, and only where the message
// shows the value itself: every other text stays whole, however short the
// secret or wherever else its text occurs.
TEST_F(CommandBodies, ASecretValueNeverComesBackInAnInvalidArgumentsText) {
  orchestration::install_orchestration_rows();  // the secret commands are orchestration's
  // The message holds just the part after the command's name; the loop puts "invalid arguments to
  // <command>: " in front. A case thus shows exactly what the reader says about the value.
  struct Case {
    std::string command;
    Json args;
    std::string message;
  };
  // The array cases depend on the reading order. In ["TOKEN", 987654321, "extra"] the second place
  // is refused for its type before the length is looked at. In ["TOKEN", "e", "extra"] both fields
  // read, so the complaint is about the length 3. The ellipsis marks where a secret stood.
  const Case cases[] = {
      // The secret's own refusal, in each found form.
      {"save_secret", Json{{"name", "TOKEN"}, {"value", 987654321}},
       "invalid type: integer `\u2026`, expected a string"},
      {"save_secret", Json{{"name", "TOKEN"}, {"value", -42}},
       "invalid type: integer `\u2026`, expected a string"},
      {"save_secret", Json{{"name", "TOKEN"}, {"value", 2.5}},
       "invalid type: floating point `\u2026`, expected a string"},
      {"save_secret", Json{{"name", "TOKEN"}, {"value", true}},
       "invalid type: boolean `\u2026`, expected a string"},
      {"save_secret", Json::array({"TOKEN", 987654321, "extra"}),
       "invalid type: integer `\u2026`, expected a string"},
      {"secret_deliver", Json{{"sessionId", "s"}, {"requestId", "r"}, {"value", 424242}},
       "invalid type: integer `\u2026`, expected a string"},
      {"answer_secret_request", Json::array({"s", "r", 7, false}),
       "invalid type: integer `\u2026`, expected a string"},
      // Short secrets that occur in the fixed words and the command name.
      {"save_secret", Json{{"name", 5}, {"value", "e"}},
       "invalid type: integer `5`, expected a string"},
      {"answer_secret_request", Json{{"sessionId", "s"}, {"requestId", "r"}, {"value", "t"}},
       "missing field `keep`"},
      {"answer_secret_request",
       Json{{"sessionId", "s"}, {"requestId", "r"}, {"value", "t"}, {"keep", "t"}},
       "invalid type: string \"t\", expected a boolean"},
      {"save_secret", Json{{"name", false}, {"value", "save_secret"}},
       "invalid type: boolean `false`, expected a string"},
      // A secret equal to a key name, or to another field's refused value.
      {"save_secret", Json{{"value", "name"}}, "missing field `name`"},
      {"secret_deliver", Json{{"requestId", "r"}, {"value", "sessionId"}},
       "missing field `sessionId`"},
      {"save_secret", Json{{"name", 5}, {"value", 5}},
       "invalid type: integer `5`, expected a string"},
      // A secret place holding a list or a map shows nothing of it.
      {"save_secret", Json{{"name", "TOKEN"}, {"value", Json::array({"e"})}},
       "invalid type: sequence, expected a string"},
      {"save_secret", Json{{"name", "TOKEN"}, {"value", Json{{"e", 5}}}},
       "invalid type: map, expected a string"},
      {"save_secret", Json::array({5, "e"}), "invalid type: integer `5`, expected a string"},
      {"save_secret", Json::array({"TOKEN", "e", "extra"}),
       "invalid length 3, expected fewer elements in array"},
      {"save_secret", Json{{"name", "TOKEN"}}, "missing field `value`"},
      {"save_secret", Json{{"name", "TOKEN"}, {"value", nullptr}},
       "invalid type: null, expected a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.dump());
    Answer answer = call(c.command, c.args);
    EXPECT_FALSE(answer.ok);
    // The whole message is compared, not searched for the secret. A search could not tell a cut
    // secret from a short one such as "e", which also occurs in the fixed words.
    EXPECT_EQ(Json::parse(answer.text), "invalid arguments to " + c.command + ": " + c.message);
  }
  // Other commands' messages are left whole.
  Answer other = call("rename_session", Json{{"sessionId", "s"}, {"title", 424242}});
  // The same number was cut out as the value of secret_deliver above. Here it is a title, so the
  // client gets it back and can see what was refused.
  EXPECT_NE(other.text.find("424242"), std::string::npos) << other.text;
}

// The commands are chained as a client would chain them: the tree id from head_tree is the
// baseline for changes_since, and the head that one answers becomes the other side of file_change.
TEST_F(CommandBodies, GitCommandsAnswerOverARealRepository) {
  fs::path repo = root.path() / "repo";
  testing::init_repo(repo);
  // Placed beside the repository, not inside it. Git looks for a repository in the parent folders
  // too, so a subfolder of repo would count as part of it.
  fs::path outside = root.path() / "plain";
  fs::create_directories(outside);
  // No commits yet: the empty tree; outside any repository: null.
  EXPECT_EQ(call("head_tree", Json{{"cwd", repo.string()}}),
            Answer::success(R"("4b825dc642cb6eb9a060e54bf8d69288fbee4904")"));
  EXPECT_EQ(call("head_tree", Json{{"cwd", outside.string()}}), Answer::success("null"));

  testing::commit_file(repo, "a.txt", "one\n");
  Answer tree = call("head_tree", Json{{"cwd", repo.string()}});
  ASSERT_TRUE(tree.ok);
  std::string baseline = Json::parse(tree.text);
  // Git itself is the judge of the id: HEAD^{tree} names the tree of the last commit, not the
  // commit. The comparison also relies on git_in returning the id without its trailing newline.
  EXPECT_EQ(baseline, testing::git_in(repo, {"rev-parse", "HEAD^{tree}"}));

  // The change is written but not committed, so whatever the next commands report must come from
  // the working folder. Going from "one" to "one, two" adds exactly one line, the 1 expected in
  // "added".
  testing::write_file(repo / "a.txt", "one\ntwo\n");
  Answer changes = call("changes_since", Json{{"cwd", repo.string()}, {"baseline", baseline}});
  ASSERT_TRUE(changes.ok) << changes.text;
  Json set = Json::parse(changes.text);
  ASSERT_EQ(set["files"].size(), 1u);
  EXPECT_EQ(set["files"][0]["path"], "a.txt");
  EXPECT_EQ(set["files"][0]["status"], "modified");
  EXPECT_EQ(set["added"], 1);

  // The uncommitted line comes back as newText although just tree ids are passed. The head
  // answered by changes_since must therefore name a tree that already holds the working file's
  // content.
  Answer change = call(
      "file_change",
      Json{{"cwd", repo.string()}, {"base", baseline}, {"head", set["head"]}, {"path", "a.txt"}});
  ASSERT_TRUE(change.ok) << change.text;
  EXPECT_EQ(change.text, R"({"oldText":"one\n","newText":"one\ntwo\n","unreadable":null})");
  // Neither "x" nor "y" has the form of an object id. The refusal is about the ids themselves,
  // before the path "a", which does not exist either, gets a say.
  EXPECT_EQ(call("file_change",
                 Json{{"cwd", repo.string()}, {"base", "x"}, {"head", "y"}, {"path", "a"}}),
            Answer::failure(R"("invalid tree id")"));

  // The edit of a.txt is still uncommitted, hence one dirty file. No upstream is set, so ahead
  // stays at 0, while aheadOfBase is null because there is no default branch to measure from.
  Answer status = call("work_status", Json{{"cwd", repo.string()}});
  EXPECT_EQ(
      status.text,
      R"({"dirty":1,"branch":"main","upstream":null,"ahead":0,"defaultBranch":null,"aheadOfBase":null})");
  Answer branches = call("list_branches", Json{{"cwd", repo.string()}});
  EXPECT_EQ(Json::parse(branches.text)["current"], "main");
  // A limit of 0 does not mean an empty page: the single commit is still returned.
  Answer log = call("log_commits", Json{{"cwd", repo.string()}, {"limit", 0}, {"skip", 0}});
  ASSERT_EQ(Json::parse(log.text).size(), 1u);
  // commit_file is given no message of its own; the subject it leaves in the log is the file's
  // name.
  EXPECT_EQ(Json::parse(log.text)[0]["subject"], "a.txt");
  // Nothing ties this repository to o/n, as the null from github_repo just below confirms. The
  // answer is then an empty map and not an error.
  EXPECT_EQ(call("repo_checkouts", Json{{"paths", {repo.string()}}, {"repos", {"o/n"}}}),
            Answer::success("{}"));
  EXPECT_EQ(call("github_repo", Json{{"cwd", repo.string()}}), Answer::success("null"));
}

TEST_F(CommandBodies, SessionReadersAnswerNullOrEmptyForAnUnknownSessionAndRefuseUnsafeIds) {
  EXPECT_EQ(call("get_session_by_id", Json{{"sessionId", "nobody"}}), Answer::success("null"));
  EXPECT_EQ(call("session_index_item", Json{{"sessionId", "nobody"}}), Answer::success("null"));
  EXPECT_EQ(call("list_session_index_items", Json{{"archived", false}}), Answer::success("[]"));
  // The archived field has no default. Leaving it out is an argument error, so a client must say
  // which of the two lists it wants.
  EXPECT_FALSE(call("list_session_index_items", Json::object()).ok);
  // Nothing it names is known: null, so that the client reads back pages.
  EXPECT_EQ(call("get_session_since", Json{{"sessionId", "nobody"}, {"after", {"e1"}}}),
            Answer::success("null"));
  // An id that would leave the sessions folder never reaches a path.
  for (const char* command : {"get_session_page", "get_session_calls", "list_attachments"}) {
    // One record serves three commands, carrying before and turns, callIds and limit side by side.
    // The id climbs two folders up, which would end outside the sessions folder if it were joined
    // to a path.
    Json args = {
        {"sessionId", "../../etc"}, {"before", 0}, {"turns", 1}, {"callIds", {"c"}}, {"limit", 1}};
    Answer answer = call(command, args);
    EXPECT_FALSE(answer.ok) << command << " " << answer.text;
  }
}

TEST_F(CommandBodies, AccountAndAnalyticsCommandsOnTheirLeastForms) {
  // Holds until the end of the test, so every account call below sees the same surroundings:
  // nobody signed in and no reachable account service.
  ScopedEnv no_site("NOLM_ACCOUNT_URL", "");
  EXPECT_EQ(
      call("account_state", nullptr),
      Answer::success(
          R"({"user":null,"signingIn":null,"finishing":false,"error":null,"emailOff":false})"));
  EXPECT_EQ(call("account_reachable", nullptr), Answer::success("false"));
  // Opened after the two state queries, so it covers the sign-out and the cancel alone. One event
  // for two calls is what tells the silent one from the other.
  events::EventCapture events(sink);
  EXPECT_EQ(call("account_sign_out", nullptr), Answer::success("null"));
  EXPECT_EQ(call("account_sign_in_cancel", nullptr), Answer::success("null"));
  // Signed out, signing out announces nothing; a cancel always does.
  EXPECT_EQ(names_of(events), (std::vector<std::string>{"account_changed"}));

  {
    // Locked off whatever the stored switch says.
    ScopedEnv on("NOLM_NO_ANALYTICS", "1");
    EXPECT_EQ(call("analytics_setting", nullptr),
              Answer::success(R"({"enabled":false,"locked":true})"));
  }
  ::unsetenv("NOLM_NO_ANALYTICS");
  // The setter answers with the resulting setting. The separate query after it shows that the
  // choice was stored and not just echoed.
  EXPECT_EQ(call("set_analytics_enabled", Json{{"on", false}}),
            Answer::success(R"({"enabled":false,"locked":false})"));
  EXPECT_EQ(call("analytics_setting", nullptr),
            Answer::success(R"({"enabled":false,"locked":false})"));

  // The switch was stored as off a moment ago, and the events below are still seen. The capture
  // thus observes what is recorded, independent of whether it may be sent on.
  analytics::UsageCapture usage;
  // The step chooses the event's name: "skipped" gives sign_in_skipped and "shown" gives
  // sign_in_gate_shown. The reason travels in the properties.
  EXPECT_EQ(call("track_sign_in_gate", Json{{"step", "skipped"}, {"reason", "settings"}}),
            Answer::success("null"));
  EXPECT_EQ(call("track_sign_in_gate", Json{{"step", "shown"}, {"reason", "first_launch"}}),
            Answer::success("null"));
  EXPECT_EQ(call("track_feature", Json{{"feature", "diff"}, {"target", "site"}}),
            Answer::success("null"));
  // Refused arguments must leave no trace. Six calls are made under this capture and two are
  // refused, which gives the four events expected below; a record made before the arguments were
  // read would raise that count.
  EXPECT_FALSE(call("track_feature", Json{{"feature", 3}}).ok);
  // A command without parameters accepts null, but an array with an element in it is refused as
  // too much.
  EXPECT_FALSE(call("track_active_day", Json::array({1})).ok);
  EXPECT_EQ(call("track_active_day", nullptr), Answer::success("null"));
  auto recorded = usage.events();
  ASSERT_EQ(recorded.size(), 4u);
  EXPECT_EQ(recorded[0].name, "sign_in_skipped");
  EXPECT_EQ(recorded[0].properties, R"({"reason":"settings"})");
  EXPECT_EQ(recorded[1].name, "sign_in_gate_shown");
  EXPECT_EQ(recorded[2].name, "feature_used");
  EXPECT_EQ(recorded[2].properties, R"({"feature":"diff","target":"site"})");
  EXPECT_EQ(recorded[3].name, "active_day");
}

// On a fresh data folder sharing is off. The setter answers the new state, sends one event for the
// other clients and stores the choice, which the second share_machines query reads back.
TEST_F(CommandBodies, MachineSharingFollowsTheSettingAndTellsTheClients) {
  EXPECT_EQ(call("share_machines", nullptr), Answer::success(R"({"machines":[],"on":false})"));
  events::EventCapture events(sink);
  EXPECT_EQ(call("set_share_machines", Json{{"on", true}}),
            Answer::success(R"({"machines":[],"on":true})"));
  // Compared right after the one change, so the queries further down have no part in this count.
  EXPECT_EQ(names_of(events), std::vector<std::string>{"machines_shared"});
  EXPECT_EQ(call("share_machines", nullptr), Answer::success(R"({"machines":[],"on":true})"));
  EXPECT_EQ(call("devaze_opened", nullptr), Answer::success("null"));
  EXPECT_FALSE(call("devaze_opened", Json::array({1})).ok);
  EXPECT_EQ(call("list_local_servers", Json{{"sessionId", "nobody"}}), Answer::success("[]"));
}

}  // namespace
}  // namespace nolm::dispatch

namespace nolm::dispatch {
namespace {

// Puts sessions straight into the index, without going through a send. A test can so start from
// any status, even a running turn, with no agent involved.
class SessionBodies : public CommandBodies {
 protected:
  // Returns void because the ASSERT macros need that. A failed assertion in here leaves this
  // helper alone: the failure is reported, but the calling test goes on.
  void add(const std::string& id, records::SessionStatus status) {
    records::SessionIndexItem item;
    item.session_id = id;
    item.harness = records::HarnessKind::from_id("claude_code");
    // The session's folder is the plain temporary root, which is no git repository and has no
    // worktree. WorktreeDispositionCountsWhatRemovingItWouldLose uses such a session for its empty
    // answer.
    item.cwd = root.path().string();
    item.project_path = item.cwd;
    item.title = "t";
    item.status = status;
    item.created = "2026-01-02T03:04:05.678Z";
    item.modified = item.created;
    // The store works in coroutines; block_on runs one to its end, so the entry is in the index
    // before the next command is called.
    ASSERT_TRUE(runtime::block_on(store::add_session(item)));
  }
};

// Two moves exist: read turns completed into idle, and unread turns idle into completed. Whatever
// else is asked answers null, which a client can tell from the new status given after a real
// change.
TEST_F(SessionBodies, MarkReadMovesOnlyBetweenCompletedAndIdleAndAnnouncesIt) {
  add("done", records::SessionStatus::Completed);
  add("busy", records::SessionStatus::InProgress);
  events::EventCapture events(sink);
  // A bare status string, not an object.
  EXPECT_EQ(call("mark_session_read", Json{{"sessionId", "done"}, {"read", true}}),
            Answer::success(R"("idle")"));
  EXPECT_EQ(names_of(events), std::vector<std::string>{"session_status"});
  EXPECT_EQ(Json::parse(events.events()[0].payload)["status"], "idle");
  // Already idle, a running turn, an unknown session: nothing changes.
  EXPECT_EQ(call("mark_session_read", Json{{"sessionId", "done"}, {"read", true}}),
            Answer::success("null"));
  EXPECT_EQ(call("mark_session_read", Json{{"sessionId", "busy"}, {"read", false}}),
            Answer::success("null"));
  EXPECT_EQ(call("mark_session_read", Json{{"sessionId", "nobody"}, {"read", true}}),
            Answer::success("null"));
  // The three calls above sent nothing, so the count still stands at the first mark. An event
  // without a change would make clients redraw for no reason.
  EXPECT_EQ(events.events().size(), 1u);
  // Unread again: completed, which also changes the entry.
  EXPECT_EQ(call("mark_session_read", Json{{"sessionId", "done"}, {"read", false}}),
            Answer::success(R"("completed")"));
  // The capture has been open since the start, so the first name belongs to the earlier read mark.
  // That one sent a status alone; marking unread adds a session_changed before its status.
  EXPECT_EQ(names_of(events),
            (std::vector<std::string>{"session_status", "session_changed", "session_status"}));
  auto found = runtime::block_on(store::find_session("done"));
  // Two questions in one: whether the lookup itself worked, and whether it found an entry. Reading
  // the entry with the second unanswered would dereference an empty optional.
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->status, records::SessionStatus::Completed);
}

// The worktree is set up to lose two things: one changed file that was never committed, and one
// commit that no other branch holds. The project's own first commit is on main as well, so it does
// not count.
TEST_F(SessionBodies, WorktreeDispositionCountsWhatRemovingItWouldLose) {
  fs::path project = root.path() / "proj";
  testing::init_repo(project);
  testing::commit_file(project, "a.txt", "a\n");
  fs::path tree = project / ".claude" / "worktrees" / "w1";
  // The new branch starts at the project's HEAD, so a.txt is already there. This lets the later
  // write count as a change to a known file, while b.txt becomes the branch's one extra commit.
  testing::git_in(project, {"worktree", "add", "-q", "-b", "worktree-w1", tree.string()});
  testing::commit_file(tree, "b.txt", "b\n");  // held by the worktree's branch alone
  testing::write_file(tree / "a.txt", "changed\n");
  // Built by hand since add() sets neither a worktree name nor a project path that differs from
  // the cwd. Both are needed here: the session works in the tree but belongs to the project.
  records::SessionIndexItem item;
  item.session_id = "wt";
  item.harness = records::HarnessKind::from_id("claude_code");
  item.cwd = tree.string();
  item.project_path = project.string();
  item.worktree_name = "w1";
  item.created = "2026-01-02T03:04:05.678Z";
  item.modified = item.created;
  ASSERT_TRUE(runtime::block_on(store::add_session(item)));
  add("plain", records::SessionStatus::Idle);

  EXPECT_EQ(
      call("worktree_disposition", Json{{"sessionId", "wt"}}),
      Answer::success(R"({"exists":true,"changedFiles":1,"unpushedCommits":1,"lockedBy":null})"));
  // A commit another branch also holds is not lost with the worktree.
  testing::git_in(project, {"branch", "keep", "worktree-w1"});
  // Just the commit count is compared this time. The edit of a.txt is still there, so the rest of
  // the answer has no reason to change.
  EXPECT_EQ(
      Json::parse(call("worktree_disposition", Json{{"sessionId", "wt"}}).text)["unpushedCommits"],
      0);
  // One and the same answer stands for a session without a worktree, an unknown session and a
  // worktree whose folder is gone. None of the three is an error, since there is nothing left to
  // lose.
  const Answer nothing =
      Answer::success(R"({"exists":false,"changedFiles":0,"unpushedCommits":0,"lockedBy":null})");
  EXPECT_EQ(call("worktree_disposition", Json{{"sessionId", "plain"}}), nothing);
  EXPECT_EQ(call("worktree_disposition", Json{{"sessionId", "nobody"}}), nothing);
  // The folder is deleted behind git's back, so git still has the worktree on its list. That
  // exists turns false shows the answer goes by the folder itself.
  fs::remove_all(tree);
  EXPECT_EQ(call("worktree_disposition", Json{{"sessionId", "wt"}}), nothing);
}

// One session is taken through its life: queries, a detach, the continue switch, a rename, flags,
// and at last its deletion. The steps share a capture, and the closing counts depend on their
// order.
TEST_F(SessionBodies, QueriesAndRemovalsOfOneSession) {
  add("s1", records::SessionStatus::Idle);
  EXPECT_EQ(call("cancel_queued", Json{{"sessionId", "s1"}}), Answer::success("null"));
  EXPECT_EQ(call("session_keeps_children", Json{{"sessionId", "s1"}}), Answer::success("false"));
  EXPECT_EQ(call("session_keeps_children", Json{{"sessionId", "nobody"}}),
            Answer::success("false"));
  // The session exists but runs nothing, so there is no task to stop. Unlike cancel_queued, which
  // is content with an empty queue, this is reported as a failure.
  EXPECT_EQ(call("stop_task", Json{{"sessionId", "s1"}, {"taskId", "t"}}).ok, false);
  // The record is complete, so the arguments read without complaint and the refusal comes from the
  // body. That is why the message is the bare text and lacks the "invalid arguments to" opening.
  EXPECT_EQ(call("send_msg", Json{{"sessionId", "s1"},
                                  {"prompt", "p"},
                                  {"attachmentPaths", Json::array()},
                                  {"harness", "foo"},
                                  {"model", ""},
                                  {"permissionMode", "manual"},
                                  {"cwd", root.path().string()},
                                  {"isNewSession", true},
                                  {"fast", false},
                                  {"useWorktree", false}})
                .text,
            R"("invalid harness")");
  // Null arguments: the first required field is missing, nothing is sent.
  EXPECT_EQ(call("send_msg", nullptr),
            Answer::failure(R"("invalid arguments to send_msg: missing field `sessionId`")"));

  // Opened after the calls above, so the first event it holds is the one from the detach. The
  // check of all.front() at the end relies on this.
  events::EventCapture events(sink);
  Answer detached = call("detach_session", Json{{"sessionId", "s1"}});
  ASSERT_TRUE(detached.ok) << detached.text;
  EXPECT_EQ(Json::parse(detached.text)["sessionId"], "s1");
  EXPECT_EQ(call("detach_session", Json{{"sessionId", "nobody"}}), Answer::success("null"));
  // Switching is about a pending continue: without one nothing changes.
  EXPECT_EQ(call("set_auto_continue", Json{{"sessionId", "s1"}, {"on", false}}),
            Answer::success("null"));
  auto found = runtime::block_on(store::find_session("s1"));
  ASSERT_TRUE(found && *found);
  EXPECT_FALSE((*found)->continue_off);
  // Plants a pending continue directly in the index, since none of the commands called here makes
  // one. This write sends no session_changed; otherwise the count of 2 below would be 3.
  ASSERT_TRUE(
      runtime::block_on(store::change_index_entry("s1", [](records::SessionIndexItem& item) {
        item.continue_at = "2026-12-19T08:00:00Z";
        return store::IndexChange::Save;
      })));
  // The first pass switches the continue off. The second finds it off already and gives the same
  // null, so the answer does not reveal whether something changed; the event count does.
  for (int twice = 0; twice < 2; ++twice) {
    EXPECT_EQ(call("set_auto_continue", Json{{"sessionId", "s1"}, {"on", false}}),
              Answer::success("null"));
  }
  found = runtime::block_on(store::find_session("s1"));
  ASSERT_TRUE(found && *found);
  EXPECT_TRUE((*found)->continue_off);
  {
    auto so_far = names_of(events);
    EXPECT_EQ(std::count(so_far.begin(), so_far.end(), "session_changed"), 2)
        << "the detach and one switch: the second changed nothing";
  }

  // Titles are trimmed before they are judged: two spaces leave nothing and are refused, while "
  // Named " is stored as "Named", as the entry read further down shows.
  EXPECT_EQ(call("rename_session", Json{{"sessionId", "s1"}, {"title", "  "}}),
            Answer::failure(R"("A session title cannot be empty")"));
  EXPECT_EQ(call("rename_session", Json{{"sessionId", "s1"}, {"title", " Named "}}),
            Answer::success("null"));
  {
    // An unknown session changes nothing and is no error.
    events::EventCapture unknown(sink);
    EXPECT_EQ(call("rename_session", Json{{"sessionId", "nobody"}, {"title", "Named"}}),
              Answer::success("null"));
    EXPECT_TRUE(unknown.events().empty());
    auto none = runtime::block_on(store::find_session("nobody"));
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
  }
  // The answer is the entry as it stands after the change, which spares the client a second query.
  // An unknown session gives null in its place.
  Answer flagged = call("set_session_flags", Json{{"sessionId", "s1"}, {"pinned", true}});
  ASSERT_TRUE(flagged.ok) << flagged.text;
  EXPECT_EQ(Json::parse(flagged.text)["pinned"], true);
  EXPECT_EQ(call("set_session_flags", Json{{"sessionId", "nobody"}, {"pinned", true}}),
            Answer::success("null"));
  auto named = runtime::block_on(store::find_session("s1"));
  ASSERT_TRUE(named && *named);
  EXPECT_EQ((*named)->title, "Named");
  // Renaming by hand also locks the title, besides setting it. Both have to be stored together for
  // the chosen name to be told from a generated one.
  EXPECT_TRUE((*named)->title_locked);

  EXPECT_EQ(call("delete_session", Json{{"sessionId", "s1"}}), Answer::success("true"));
  EXPECT_EQ(call("session_index_item", Json{{"sessionId", "s1"}}), Answer::success("null"));
  auto all = events.events();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.front().name, "session_changed");
  EXPECT_EQ(all.back().name, "session_deleted");
  std::vector<std::string> names = names_of(events);
  EXPECT_NE(std::find(names.begin(), names.end(), "session_title"), names.end());
  // A lower bound, because other steps may send this event as well. The rename is known by its own
  // session_title, looked for just above.
  EXPECT_GE(std::count(names.begin(), names.end(), "session_changed"),
            3);  // detach, auto-continue, flags
  EXPECT_EQ(Json::parse(all.back().payload), (Json{{"sessionId", "s1"}}));
  // The session is gone from the index by now, and removing its worktree is an error.
  // worktree_disposition is milder: for an unknown session it succeeds with the empty answer.
  EXPECT_FALSE(call("remove_session_worktree", Json{{"sessionId", "s1"}}).ok);
}

}  // namespace
}  // namespace nolm::dispatch

namespace nolm::dispatch {
namespace {

// A `claude` that answers the initialize request with two commands (one of
// them filtered out), or fails when the file "fail" exists beside it; each
// start is counted in "starts".
constexpr const char* kScriptedClaude = R"(#!/usr/bin/env python3
import json, os, sys
here = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(here, "starts"), "a") as f:
    f.write("x\n")
if os.path.exists(os.path.join(here, "fail")):
    sys.exit(3)
for line in sys.stdin:
    request = json.loads(line)
    if request.get("type") != "control_request":
        continue
    answer = {"commands": [{"name": "review", "description": "Review it. Then more."},
                           {"name": "clear", "description": "Clear."}]}
    print(json.dumps({"type": "control_response", "response": {
        "subtype": "success", "request_id": request["request_id"], "response": answer}}), flush=True)
)";

// Runs the listing and availability commands against a scripted agent. PATH points at the script's
// folder first and then at the one from none_, so the results do not depend on what is installed
// on the machine.
class AgentBodies : public CommandBodies {
 protected:
  // path_ needs both bin_ and none_. The list does not mention none_, but it is still built
  // between the two because it is declared there. make_bin() may use root, since the base class is
  // complete by then.
  AgentBodies() : bin_(make_bin()), path_("PATH", (bin_.string() + ":" + none_.path()).c_str()) {
    // Where an agent was found and which commands it published are remembered for the whole
    // process. They are dropped before and after each test, or a path into a deleted temporary
    // folder could be used again.
    harness::reset_lookups_for_tests();
    claude_code::forget_claude_commands_for_tests();
  }
  ~AgentBodies() override {
    harness::reset_lookups_for_tests();
    claude_code::forget_claude_commands_for_tests();
  }
  fs::path make_bin() {
    fs::path bin = root.path() / "bin";
    fs::create_directories(bin);
    testing::write_file(bin / "claude", kScriptedClaude);
    // Replaces the mode with read, write and execute for the owner. A freshly written file has no
    // execute bit, and without it the script could not be started.
    fs::permissions(bin / "claude", fs::perms::owner_all);
    return bin;
  }
  // The script adds one line per start, so counting newlines counts processes. Before the first
  // start the file does not exist; the stream then yields nothing and the count is 0.
  size_t starts() {
    std::ifstream in(bin_ / "starts");
    return std::count(std::istreambuf_iterator<char>(in), {}, '\n');
  }
  // Declared ahead of path_, which puts this folder first on PATH. The script finds its "fail" and
  // "starts" files here too, next to itself.
  fs::path bin_;
  // Only the scripted claude: an agent the machine has is never asked.
  testing::NoAgentsInstalled none_;
  ScopedEnv path_;
};

TEST_F(AgentBodies, ClaudeCodesSlashCommandsAreAskedOncePerFolderAndAFailureIsNotKept) {
  std::string folder = root.path().string();
  // The script notes its start before it looks for this file, so the failing probe counts as well.
  // That is the first of the 2 starts expected below.
  testing::write_file(bin_ / "fail", "");
  EXPECT_FALSE(call("list_slash_commands", Json{{"cwd", folder}, {"harness", "claude_code"}}).ok);
  fs::remove(bin_ / "fail");
  Answer listed = call("list_slash_commands", Json{{"cwd", folder}, {"harness", "claude_code"}});
  EXPECT_EQ(
      listed.text,
      R"([{"name":"review","description":"Review it. Then more.","argumentHint":"","aliases":[]}])");
  // Equal to the first listing down to the text, but answered from the cache: the number of starts
  // checked next does not grow.
  EXPECT_EQ(call("list_slash_commands", Json{{"cwd", folder}, {"harness", "claude_code"}}), listed);
  EXPECT_EQ(starts(), 2u);  // the failure, then one probe for both listings
  // Another folder is asked on its own.
  fs::create_directories(root.path() / "other");
  EXPECT_TRUE(call("list_slash_commands",
                   Json{{"cwd", (root.path() / "other").string()}, {"harness", "claude_code"}})
                  .ok);
  // The key is the folder, not the agent alone. A folder may bring commands of its own, so a
  // listing for one must not answer for another.
  EXPECT_EQ(starts(), 3u);

  // An agent of no known kind has no commands: an empty list at once,
  // nothing started.
  EXPECT_EQ(call("list_slash_commands", Json{{"cwd", folder}, {"harness", "foo"}}),
            Answer::success("[]"));
  EXPECT_EQ(starts(), 3u);
  // A folder that is not there: Claude Code cannot start in it, and says so
  // in its own words alone.
  const std::string gone = (root.path() / "gone").string();
  EXPECT_EQ(call("list_slash_commands", Json{{"cwd", gone}, {"harness", "claude_code"}}),
            Answer::failure(R"("couldn't start claude to initialize")"));
  // Codex and pi cannot be started here: the failure is only logged, the
  // list is empty and nothing is kept. Grok is never started by the listing.
  for (const char* harness : {"codex", "pi"}) {
    EXPECT_EQ(call("list_slash_commands", Json{{"cwd", folder}, {"harness", harness}}),
              Answer::success("[]"))
        << harness;
  }
  EXPECT_EQ(call("list_slash_commands", Json{{"cwd", folder}, {"harness", "grok"}}),
            Answer::failure(R"("grok has not published its commands for this directory yet")"));
  // OpenCode, not installed here, fails with the start's text.
  EXPECT_EQ(call("list_slash_commands", Json{{"cwd", folder}, {"harness", "opencode"}}),
            Answer::failure(R"("couldn't start opencode to read its commands")"));
}

// Any folder text a client sends becomes a key: the cache keeps the newest
// folders only.
TEST_F(AgentBodies, TheClaudeCodeCacheHoldsABoundedNumberOfFolders) {
  // With room for two, asking for f1, f2 and f3 pushes out f1. The small number keeps the test to
  // a few processes.
  claude_code::claude_commands_cache().set_capacity_for_tests(2);
  std::vector<std::string> folders;
  for (const char* name : {"f1", "f2", "f3"}) {
    fs::create_directories(root.path() / name);
    folders.push_back((root.path() / name).string());
    ASSERT_TRUE(
        call("list_slash_commands", Json{{"cwd", folders.back()}, {"harness", "claude_code"}}).ok);
  }
  EXPECT_EQ(claude_code::claude_commands_cache().size(), 2u);
  EXPECT_EQ(starts(), 3u);
  // The newest two answer without a process; the oldest is asked again.
  ASSERT_TRUE(
      call("list_slash_commands", Json{{"cwd", folders[2]}, {"harness", "claude_code"}}).ok);
  // The two kept folders are asked before f1 on purpose: a new probe for f1 would push one of them
  // out, and the count of 3 could no longer show that both were cached.
  ASSERT_TRUE(
      call("list_slash_commands", Json{{"cwd", folders[1]}, {"harness", "claude_code"}}).ok);
  EXPECT_EQ(starts(), 3u);
  ASSERT_TRUE(
      call("list_slash_commands", Json{{"cwd", folders[0]}, {"harness", "claude_code"}}).ok);
  EXPECT_EQ(starts(), 4u);
  // The cache lives as long as the process and is shared by the tests, so the usual capacity is
  // put back for those that follow.
  claude_code::claude_commands_cache().set_capacity_for_tests(harness::kCachedFolders);
}

TEST_F(AgentBodies, AvailabilityAndModelListsAnswerTheirShapes) {
  Answer answer = call("agent_availability", nullptr);
  ASSERT_TRUE(answer.ok) << answer.text;
  Json all = Json::parse(answer.text);
  // An assertion that stops the test, because the lines below reach into the list by position, up
  // to index 5. The order compared next gives those positions their meaning.
  ASSERT_EQ(all.size(), 6u);
  std::vector<std::string> order;
  for (const Json& a : all) order.push_back(a["harness"]);
  EXPECT_EQ(order,
            (std::vector<std::string>{"claude_code", "codex", "pi", "fx", "grok", "opencode"}));
  // Only the scripted claude is on PATH.
  EXPECT_EQ(all[0]["available"], true);
  // A found agent may still carry a reason: available says that the program is there, the reason
  // that sessions cannot be run with it yet. Clients therefore cannot take a reason as a sign of
  // absence.
  EXPECT_EQ(all[0]["reason"], "Nolm can't run Claude Code sessions yet.");
  EXPECT_EQ(all[0]["installCommand"], nullptr);
  EXPECT_EQ(all[0]["docsUrl"], nullptr);
  EXPECT_EQ(all[0]["loginCommand"], "claude auth login");
  EXPECT_EQ(all[1]["available"], false);
  EXPECT_EQ(all[1]["reason"], "Codex isn't installed, so this session can't start.");
  // The rest of the command is a folder that differs from machine to machine, so just the fixed
  // opening is compared.
  EXPECT_TRUE(
      all[1]["installCommand"].get<std::string>().starts_with("npm install --global --prefix "))
      << all[1]["installCommand"];
  EXPECT_TRUE(all[1]["docsUrl"].is_string());
  EXPECT_EQ(all[3]["installCommand"], nullptr);  // fx
  EXPECT_EQ(all[5]["installCommand"], nullptr);  // opencode
  EXPECT_EQ(all[2]["loginHint"], "then type /login and pick the provider");
  EXPECT_EQ(all[4]["loginHint"], nullptr);

  EXPECT_EQ(call("list_models", Json{{"harness", "foo"}}), Answer::success("[]"));
  // fx's own operations answer: a provider it does not know, a subagent
  // name its command line may not carry.
  EXPECT_EQ(call("set_fx_provider", Json{{"provider", "Grok"}}),
            Answer::failure(R"("fx has no provider named Grok")"));
  EXPECT_FALSE(call("fx_subagent_events", Json{{"sessionId", "s"}, {"agent", "../x"}}).ok);
  EXPECT_TRUE(
      call("list_slash_commands", Json{{"cwd", root.path().string()}, {"harness", "fx"}}).ok);
  // The answer is the fresh result of the search: codex is not on this PATH and the scripted
  // claude is. The remembered lookup must not stand in the way of either.
  EXPECT_EQ(call("recheck_agent", Json{{"harness", "codex"}}), Answer::success("false"));
  EXPECT_EQ(call("recheck_agent", Json{{"harness", "claude_code"}}), Answer::success("true"));
  EXPECT_EQ(call("install_agent", nullptr),
            Answer::failure(R"("invalid arguments to install_agent: missing field `harness`")"));
  EXPECT_EQ(call("refresh_models", Json::object()), Answer::success("null"));
}

// A send records the day as active unless its client counts its own
// activity; the record comes before the send, so a send that fails counts.
TEST_F(CommandBodies, ASendRecordsTheActiveDayOnlyForAClientThatDoesNotCount) {
  // The record is complete and reads without error, but names an unknown session that is not
  // marked as new and a folder that does not exist. The send has nothing to work on, which leaves
  // the recorded day as the thing to see.
  const Json args = {{"sessionId", "no-such-session"},
                     {"prompt", "hi"},
                     {"attachmentPaths", Json::array()},
                     {"harness", "claude_code"},
                     {"model", "sonnet"},
                     {"permissionMode", "manual"},
                     {"cwd", (root.path() / "nowhere").string()},
                     {"useWorktree", false},
                     {"isNewSession", false},
                     {"fast", false}};
  for (bool counts : {false, true}) {
    SCOPED_TRACE(counts);
    analytics::UsageCapture usage;
    // The dispatcher takes its own JSON type, so the record is passed over as text. It is parsed
    // anew on each pass because the value is moved into the call.
    auto value = nolm::json::from_str<nolm::json::Value>(args.dump());
    ASSERT_TRUE(value);
    // Whether the client counts for itself is not among the arguments. It is attached to the
    // executor on which the coroutine runs, which is why this test cannot use the fixture's
    // call().
    auto executor = analytics::with_call_counts(runtime::Runtime::global().executor(), counts);
    auto done = boost::asio::co_spawn(
        executor, dispatch_command("send_msg", std::move(*value), sink), boost::asio::use_future);
    // Blocks until the command has finished. Reading the events earlier could miss the one being
    // tested, and usage must outlive the call.
    Answer answer = done.get();
    std::vector<std::string> names;
    for (const auto& e : usage.events()) names.push_back(e.name);
    // With counts false, one active_day is expected from the server; with counts true none, since
    // the client reports it and the day would be counted twice.
    EXPECT_EQ(std::count(names.begin(), names.end(), "active_day"), counts ? 0 : 1) << answer.text;
  }
}

}  // namespace
}  // namespace nolm::dispatch

namespace nolm::dispatch {
namespace {

// The session commands of the command layer that need the index, a bot
// list and "remote-tasks.json" around them.
class SessionCommands : public CommandBodies {
 protected:
  // Hands the entry back instead of storing it, so a test can set a parent, the hidden mark or
  // both before add() writes it.
  records::SessionIndexItem entry(const std::string& id, const fs::path& cwd,
                                  records::SessionStatus status = records::SessionStatus::Idle) {
    records::SessionIndexItem item;
    item.session_id = id;
    item.harness = records::HarnessKind::from_id("claude_code");
    item.cwd = cwd.string();
    item.project_path = item.cwd;
    item.title = "t";
    item.status = status;
    item.created = "2026-01-02T03:04:05.678Z";
    item.modified = item.created;
    return item;
  }
  void add(const records::SessionIndexItem& item) {
    ASSERT_TRUE(runtime::block_on(store::add_session(item)));
  }
  // One bot, "Reviewer", whose folder is bots/reviewer.
  fs::path write_bot() {
    // The data folder of the fixture, which NOLM_HOME names. A session whose cwd is this bot
    // folder counts as the bot's chat; the test that deletes a chat uses just that.
    fs::path folder = root.path() / "data" / "bots" / "reviewer";
    fs::create_directories(folder);
    Json bots = Json::array({{{"id", "b1"},
                              {"name", "Reviewer"},
                              {"path", folder.string()},
                              {"created", "2026-01-02T03:04:05+00:00"}}});
    testing::write_file(root.path() / "data" / "bots.json", bots.dump());
    return folder;
  }
  // A full record for send_msg in which the tests change single fields. It asks for a worktree, so
  // the cwd it is given should be a git repository.
  Json send_args(const std::string& id, bool is_new, const std::string& cwd) {
    return {{"sessionId", id},
            {"prompt", "hi"},
            {"attachmentPaths", Json::array()},
            {"harness", "claude_code"},
            {"model", ""},
            {"permissionMode", "manual"},
            {"cwd", cwd},
            {"useWorktree", true},
            {"isNewSession", is_new},
            {"fast", false}};
  }
};

// Marks of one session sent at once: the check and the change are one edit,
// so of two equal marks one changes the status and the other answers null,
// with one "session_status" between them; two opposite marks end as some
// order of the two would.
TEST_F(SessionCommands, MarksSentAtOnceChangeTheStatusAsOneOrderWould) {
  // Each kind of race is run on twelve sessions, 48 calls in all, to give different interleavings
  // a chance. The assertions hold for whichever order occurs.
  constexpr int kSessions = 12;
  for (int i = 0; i < kSessions; ++i)
    add(entry("same" + std::to_string(i), root.path(), records::SessionStatus::Completed));
  for (int i = 0; i < kSessions; ++i)
    add(entry("opposite" + std::to_string(i), root.path(), records::SessionStatus::Completed));
  events::EventCapture events(sink);
  auto mark = [&](const std::string& id, bool read) {
    // The launch policy forces a thread per call; by default a call could be put off until get()
    // and the two marks would run one after the other. The id is captured by value, as the
    // caller's string is gone when its loop pass ends.
    return std::async(std::launch::async, [this, id, read] {
      return call("mark_session_read", Json{{"sessionId", id}, {"read", read}});
    });
  };
  // The futures have to be kept. The destructor of one from std::async waits for its thread, so
  // dropping it at once would turn the race into a sequence.
  std::vector<std::pair<std::future<Answer>, std::future<Answer>>> same, opposite;
  for (int i = 0; i < kSessions; ++i) {
    const std::string s = "same" + std::to_string(i);
    const std::string o = "opposite" + std::to_string(i);
    same.emplace_back(mark(s, true), mark(s, true));
    opposite.emplace_back(mark(o, true), mark(o, false));
  }
  auto status_events = [&](const std::string& id) {
    int n = 0;
    // The sink is shared by all 24 sessions and their events arrive mixed, so they are sorted out
    // by the id in the payload.
    for (const auto& e : events.events())
      if (e.name == "session_status" && Json::parse(e.payload)["sessionId"] == id) ++n;
    return n;
  };
  for (int i = 0; i < kSessions; ++i) {
    const std::string s = "same" + std::to_string(i);
    SCOPED_TRACE(s);
    // Which of the two calls wins is open, so the answers are compared without their order. Both
    // are fetched here, which also makes sure that both calls have ended before the events are
    // counted.
    std::multiset<std::string> answers{same[i].first.get().text, same[i].second.get().text};
    EXPECT_EQ(answers, (std::multiset<std::string>{R"("idle")", "null"}));
    EXPECT_EQ(status_events(s), 1);
  }
  for (int i = 0; i < kSessions; ++i) {
    const std::string o = "opposite" + std::to_string(i);
    SCOPED_TRACE(o);
    const std::string read = opposite[i].first.get().text;
    const std::string unread = opposite[i].second.get().text;
    // Read first: idle, then unread finds idle. Unread first: it finds
    // completed and changes nothing.
    EXPECT_EQ(read, R"("idle")");
    auto found = runtime::block_on(store::find_session(o));
    ASSERT_TRUE(found && *found);
    // The answer to the unread mark tells which order took place. Null means it came first and
    // found completed, leaving idle and one event; otherwise it came second and turned idle back,
    // leaving completed and two events.
    if (unread == "null") {
      EXPECT_EQ((*found)->status, records::SessionStatus::Idle);
      EXPECT_EQ(status_events(o), 1);
    } else {
      EXPECT_EQ(unread, R"("completed")");
      EXPECT_EQ((*found)->status, records::SessionStatus::Completed);
      EXPECT_EQ(status_events(o), 2);
    }
  }
}

// Deleting a bot's chat: its task stays, loses its link to the chat and is
// announced; the chat's entries of "remote-tasks.json" go; a log already
// gone is no error.
TEST_F(SessionCommands, DeletingABotChatKeepsItsTasksUnlinkedAndDropsItsRemoteTasks) {
  // Sets up two parents with a hidden child each. They differ in the cwd alone: the chat lives in
  // the bot's folder and plain does not, and this decides whether the child is kept or deleted.
  const fs::path folder = write_bot();
  add(entry("chat", folder));
  auto task = entry("task", root.path());
  task.parent_session_id = "chat";
  task.hidden = true;
  add(task);
  auto hidden_child = entry("plain-child", root.path());
  add(entry("plain", root.path()));
  hidden_child.parent_session_id = "plain";
  hidden_child.hidden = true;
  add(hidden_child);
  const fs::path remote_tasks = root.path() / "data" / "remote-tasks.json";
  // Two rows that differ in their parent. The one naming the chat must go, and the other shows
  // that the file is edited and not thrown away.
  testing::write_file(remote_tasks,
                      Json::array({{{"machine", "m"}, {"child", "far"}, {"parent", "chat"}},
                                   {{"machine", "m"}, {"child", "kept"}, {"parent", "other"}}})
                          .dump());
  // Tells a client beforehand what a delete will do to the children. Plain answers false although
  // it has a hidden child, because that child goes with it.
  EXPECT_EQ(call("session_keeps_children", Json{{"sessionId", "chat"}}), Answer::success("true"));
  EXPECT_EQ(call("session_keeps_children", Json{{"sessionId", "plain"}}), Answer::success("false"));

  events::EventCapture events(sink);
  EXPECT_EQ(call("delete_session", Json{{"sessionId", "chat"}}), Answer::success("true"));
  auto kept = runtime::block_on(store::find_session("task"));
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((*kept)->parent_session_id, std::nullopt);
  // The task also becomes visible. Its link and its hidden mark change together, as the single
  // session_changed below shows.
  EXPECT_FALSE((*kept)->hidden);
  std::vector<std::string> names = names_of(events);
  // The task's change is sent ahead of the chat's deletion, so a client has already let go of the
  // link when the parent vanishes. Stopping here on a mismatch also protects the indexing that
  // follows.
  ASSERT_EQ(names, (std::vector<std::string>{"session_changed", "session_deleted"}));
  EXPECT_EQ(Json::parse(events.events()[0].payload)["sessionId"], "task");
  EXPECT_EQ(Json::parse(events.events()[1].payload), (Json{{"sessionId", "chat"}}));
  std::ifstream in(remote_tasks);
  EXPECT_EQ(Json::parse(in),
            Json::array({{{"machine", "m"}, {"child", "kept"}, {"parent", "other"}}}));

  // Any other session takes its hidden children with it, unannounced.
  events::EventCapture more(sink);
  EXPECT_EQ(call("delete_session", Json{{"sessionId", "plain"}}), Answer::success("true"));
  auto gone = runtime::block_on(store::find_session("plain-child"));
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  for (const auto& e : more.events()) EXPECT_EQ(e.name, "session_deleted") << e.payload;
}

// The sessions below a deleted one are rewritten once its hidden children
// are gone, just before its own entry goes.
TEST_F(SessionCommands, DeletingRewritesTheLinksAfterTheHiddenChildrenAreGone) {
  // The chain is top, then middle, then two sessions under middle: one hidden and one visible.
  // Deleting middle must remove the first and hand the second to top.
  add(entry("top", root.path()));
  auto middle = entry("middle", root.path());
  middle.parent_session_id = "top";
  add(middle);
  auto hidden = entry("middle-hidden", root.path());
  hidden.parent_session_id = "middle";
  hidden.hidden = true;
  add(hidden);
  auto below = entry("below", root.path());
  below.parent_session_id = "middle";
  add(below);

  events::EventCapture events(sink);
  EXPECT_EQ(call("delete_session", Json{{"sessionId", "middle"}}), Answer::success("true"));
  // Names alone would not do here: two of the three events share the name session_deleted, and the
  // order of their sessions is the point of the test.
  std::vector<std::pair<std::string, std::string>> seen;
  for (const auto& e : events.events()) {
    Json payload = Json::parse(e.payload);
    seen.emplace_back(e.name, payload["sessionId"].get<std::string>());
  }
  using Seen = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(seen, (Seen{{"session_deleted", "middle-hidden"},
                        {"session_changed", "below"},
                        {"session_deleted", "middle"}}));
  auto adopted = runtime::block_on(store::find_session("below"));
  ASSERT_TRUE(adopted && *adopted);
  // The session below is taken over by the nearest one left above it, the parent of the deleted
  // one.
  EXPECT_EQ((*adopted)->adopted_by, "top");
}

// A delete that fails before the entry goes leaves the links to it as they
// were: the sessions below are not handed to another parent while it stays.
TEST_F(SessionCommands, AFailedDeleteLeavesTheLinksToTheSession) {
  add(entry("top", root.path()));
  auto middle = entry("middle", root.path());
  middle.parent_session_id = "top";
  add(middle);
  auto below = entry("below", root.path());
  below.parent_session_id = "middle";
  add(below);
  // The delete's note cannot be written where a file stands in its folder.
  testing::write_file(root.path() / "data" / "unfinished", "in the way");

  // Opened after the obstacle is in place, so an empty list at the end means the failed delete
  // announced nothing, not even a change it took back.
  events::EventCapture events(sink);
  EXPECT_FALSE(call("delete_session", Json{{"sessionId", "middle"}}).ok);
  auto kept = runtime::block_on(store::find_session("middle"));
  ASSERT_TRUE(kept && *kept);
  auto left = runtime::block_on(store::find_session("below"));
  ASSERT_TRUE(left && *left);
  // Both halves of the link are checked: the old parent still stands and no adopter was written. A
  // link rewritten too early would show in the second.
  EXPECT_EQ((*left)->parent_session_id, "middle");
  EXPECT_EQ((*left)->adopted_by, std::nullopt);
  EXPECT_EQ(names_of(events), std::vector<std::string>{});
}

TEST_F(SessionCommands, ABaseIsResolvedOnlyForANewSession) {
  const fs::path project = root.path() / "proj";
  testing::init_repo(project);
  testing::commit_file(project, "a.txt", "a\n");
  // The folder is a real repository with a commit, so the base is looked up properly and is
  // refused because it names nothing there.
  Json args = send_args("new-one", true, project.string());
  args["baseRef"] = "nowhere";
  Answer refused = call("send_msg", args);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(Json::parse(refused.text).get<std::string>(),
            "nowhere is neither a session id nor a branch, tag or commit in " + project.string() +
                " or on its remote");
  // To an existing session the base is ignored: whatever fails, it is not it.
  add(entry("old", project));
  // Just the id and the new mark change; the unknown base stays in the record. If it were resolved
  // for an existing session, the same refusal would come back.
  args["sessionId"] = "old";
  args["isNewSession"] = false;
  Answer ignored = call("send_msg", args);
  // Looks solely for the absence of the base's message, since the send may well fail for reasons
  // that have nothing to do with it.
  EXPECT_EQ(ignored.text.find("is neither a session id"), std::string::npos) << ignored.text;
}

TEST_F(SessionCommands, APullRequestSentToABotWithoutAChatIsRefused) {
  write_bot();
  const fs::path project = root.path() / "proj";
  testing::init_repo(project);
  // The repository has no commit and thus no branch "feature", yet the answer is about the bot.
  // The missing chat is noticed before the pull request's branch is needed.
  Json args = {{"sessionId", "pr"},
               {"prompt", "look"},
               {"harness", "claude_code"},
               {"model", "sonnet"},
               {"permissionMode", "manual"},
               {"fast", false},
               {"cwd", project.string()},
               {"prHead", {{"branch", "feature"}, {"repo", "o/r"}}},
               {"prNumber", 7},
               {"bot", "reviewer"}};
  EXPECT_EQ(call("start_pr_session", args),
            Answer::failure(
                R"("Reviewer has no chat yet. Write to it once, then send it the pull request.")"));
  args["bot"] = "nobody";
  EXPECT_FALSE(call("start_pr_session", args).ok);
  // Neither refusal may leave a half-made session behind, so the id given in the record must still
  // be unknown.
  EXPECT_FALSE(runtime::block_on(store::find_session("pr")).value());
}

// Needs no fixture, because the prompt is built from its arguments alone. The note goes in after
// the first blank line, or at the end when there is none.
TEST(PrBranchNote, IsThePromptsSecondParagraph) {
  const std::string on =
      "This tree is on feat, the pull request's own branch. Push to it to update the pull "
      "request; do not open another.";
  // The name of the remote, "up", appears in the detached form alone: on the branch itself a plain
  // push is enough, while a detached tree has to name where the commit goes.
  const std::string detached =
      "Another task has feat checked out, so this tree is detached at its tip. Commit here and "
      "push with `git push up HEAD:feat` to update the pull request; do not open another. If the "
      "push is refused, fetch and rebase onto up/feat first.";
  // The third prompt begins with a blank line, so its first paragraph is empty and the note still
  // comes second. In the fourth, a single line break does not end a paragraph, so "a" and "b" stay
  // together.
  struct Case {
    std::string prompt;
    bool detached;
    std::string want;
  } cases[] = {
      {"fix it", false, "fix it\n\n" + on},
      {"one\n\ntwo\n\nthree", false, "one\n\n" + on + "\n\ntwo\n\nthree"},
      {"\n\nlater", true, "\n\n" + detached + "\n\nlater"},
      {"a\nb", true, "a\nb\n\n" + detached},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(session_actions::pr_session_prompt(c.prompt, "feat", "up", c.detached), c.want)
        << c.prompt;
  }
}

}  // namespace
}  // namespace nolm::dispatch

namespace nolm::dispatch {
namespace {

// A render error keeps only frames that name a bundled script's place:
// nothing a path, a space or typed text could carry, eight at most.
TEST_F(CommandBodies, ARenderErrorKeepsOnlyPlainScriptFrames) {
  // 110 letters and the 10 characters of ".js:12:345" make 120, the longest frame that is kept.
  // The assertion after it guards the sum against later edits.
  const std::string ok120 = std::string(110, 'a') + ".js:12:345";  // 120 bytes
  ASSERT_EQ(ok120.size(), 120u);
  // Of the same form as the kept frame and one byte longer, so its length is the sole reason for
  // it to be dropped.
  const std::string long121 = "b" + ok120;
  std::vector<std::string> ten;
  for (int i = 0; i < 10; ++i) ten.push_back("chunk" + std::to_string(i) + ".js:1:2");
  // The frames given and the frames recorded stand side by side. A refused frame is dropped whole
  // and not trimmed: "assets/index.js:1:2" does not become "index.js:1:2".
  struct Case {
    std::string name;
    Json args;
    Json frames;
  } cases[] = {
      {"120 bytes kept, 121 dropped", {{"frames", {ok120, long121}}}, Json::array({ok120})},
      {"folders dropped",
       {{"frames", {"assets/index.js:1:2", "index-Ab$_@x.js:1:2"}}},
       Json::array({"index-Ab$_@x.js:1:2"})},
      {"no script place, a space, non-ASCII",
       {{"frames", {"index.ts:1:2", "at index.js:1:2", "ind\xc3\xa9x.js:1:2"}}},
       Json::array()},
      {"ten frames give the first eight",
       {{"frames", ten}},
       Json(std::vector<std::string>(ten.begin(), ten.begin() + 8))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case, so the single event expected below belongs to this call.
    analytics::UsageCapture usage;
    // A copy, because the code is added to it and the loop holds its case as const.
    Json args = c.args;
    args["code"] = 418;
    EXPECT_EQ(call("track_render_error", args), Answer::success("null"));
    auto recorded = usage.events();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].name, "error");
    // The full set of properties is compared, so a further field slipping into the report would
    // fail. The number comes in as "code" and goes out as "react_code".
    EXPECT_EQ(Json::parse(recorded[0].properties),
              (Json{{"react_code", 418}, {"frames", c.frames}, {"kind", "render"}}));
  }
  analytics::UsageCapture usage;
  EXPECT_EQ(call("track_render_error", Json{{"frames", Json::array()}}), Answer::success("null"));
  ASSERT_EQ(usage.events().size(), 1u);
  // Without a code the field is still there, as null. Those who evaluate the events can rely on
  // the same three properties.
  EXPECT_EQ(Json::parse(usage.events()[0].properties),
            (Json{{"react_code", nullptr}, {"frames", Json::array()}, {"kind", "render"}}));
}

// Calls the analytics functions directly, without the dispatcher or a data folder; the capture
// alone shows what they record.
TEST(AnalyticsEvents, AnErrorsKindComesLastAndTheOverlaysCommandsCountAsItsUse) {
  {
    analytics::UsageCapture usage;
    // The details carry a "kind" of their own, which must lose against the argument: "render" is
    // recorded, not "other". The second call has no details at all and yields the kind alone.
    analytics::track_error("render", Json{{"kind", "other"}, {"message", "m"}});
    analytics::track_error("panic", nullptr);
    auto recorded = usage.events();
    ASSERT_EQ(recorded.size(), 2u);
    // This Json type keeps its keys sorted, so the comparison is about which value won and not
    // about the position of the key in the text.
    EXPECT_EQ(Json::parse(recorded[0].properties), (Json{{"kind", "render"}, {"message", "m"}}));
    EXPECT_EQ(Json::parse(recorded[1].properties), (Json{{"kind", "panic"}}));
  }
  // Two commands, answer_questions and respond_permission, share one feature name, so they are
  // counted together.
  struct Case {
    const char* command;
    const char* feature;  // none: nothing recorded
  } cases[] = {{"send_msg", "devaze_send"},
               {"devaze_opened", "devaze_open"},
               {"answer_questions", "devaze_card"},
               {"respond_permission", "devaze_card"},
               {"list_sessions", nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    analytics::UsageCapture usage;
    analytics::track_devaze_command(c.command);
    auto recorded = usage.events();
    // A command outside the table's features records nothing at all, not even the active day.
    if (!c.feature) {
      EXPECT_TRUE(recorded.empty());
      continue;
    }
    // Each counted command leaves two events: the feature first, then the active day, so that use
    // of the overlay alone also makes a day active.
    ASSERT_EQ(recorded.size(), 2u);
    EXPECT_EQ(recorded[0].name, "feature_used");
    EXPECT_EQ(Json::parse(recorded[0].properties), (Json{{"feature", c.feature}}));
    EXPECT_EQ(recorded[1].name, "active_day");
  }
}

}  // namespace
}  // namespace nolm::dispatch
