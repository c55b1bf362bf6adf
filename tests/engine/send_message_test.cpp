/*
 * Drives send_message against a fake Claude Code in a small git repository and checks its answer,
 * the emitted events, the session log, the index and the state of git. The fake answers a prompt
 * with "echo: " and the prompt, and leaves its arguments and working folder in report.json. A turn
 * goes on after send_message has returned, so tests poll with eventually before they look at its
 * effects. Helpers reach the live agent through its slot and take the slot's lock before the
 * turn's.
 */
#include "engine/send_message.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>

#include <csignal>

#include "base/time.h"
#include "bots/bot_list.h"
#include "bots/chat_opening.h"
#include "bots/handoffs.h"
#include "bots/session_notes.h"
#include "engine/agent_events.h"
#include "engine/auto_continue.h"
#include "engine/review.h"
#include "fake_claude_support.h"
#include "harness/binpath.h"
#include "runtime/clock.h"
#include "runtime/runtime.h"
#include "store/durable_write.h"
#include "store/json_file.h"
#include "store/secret_masking.h"
#include "store/session_index.h"
#include "store/session_log.h"
#include "store/session_queries.h"
#include "support/server_process.h"
#include "support/source_paths.h"

namespace nolm::engine {
namespace {

using testing::git_in;
using testing::run;

// gtest builds the fixture anew for each test, so the repository made in the constructor is there
// before the test's body runs.
class SendMessageTest : public testing::FakeClaudeTest {
 protected:
  SendMessageTest() { testing::make_repo(project()); }

  std::filesystem::path project() const { return home() / "proj"; }

  // Describes a message to an existing session. A test sets is_new_session, the worktree fields or
  // the effort itself when it is about them. The sink is the fixture's, which is what lets emitted
  // read back what the engine shows.
  SendRequest request_for(const std::string& id, std::string prompt) {
    SendRequest request;
    request.harness = HarnessKind::Kind::ClaudeCode;
    request.model = "opus";
    request.session_id = id;
    request.prompt = std::move(prompt);
    request.project_path = project().string();
    request.sink = &sink();
    return request;
  }

  // How the fake was last started; null while it is being written.
  nlohmann::json report() const {
    // With exceptions turned off, a file cut short parses to a discarded value instead of
    // throwing. is_object is false for it, so a caller that may come too early waits for is_object
    // before it reads a key.
    return nlohmann::json::parse(nolm::testing::read_file(home() / "report.json"), nullptr, false);
  }

  // Matches the whole text and does not look at the session, so a test with several sessions has
  // to give them different texts to tell them apart.
  bool shown_text(const std::string& text) {
    for (const auto& shown : emitted("agent_event")) {
      // The type is tested first because other events may have no text, and indexing a const json
      // with a key it lacks is undefined.
      if (shown["payload"]["type"] == "assistant_text" && shown["payload"]["text"] == text) {
        return true;
      }
    }
    return false;
  }
  // For prompts that the engine wraps in a note of its own: the echo then holds more than the
  // typed words and shown_text would not match.
  bool shown_text_containing(const std::string& part) {
    for (const auto& shown : emitted("agent_event")) {
      if (shown["payload"]["type"] == "assistant_text" &&
          shown["payload"]["text"].get<std::string>().find(part) != std::string::npos) {
        return true;
      }
    }
    return false;
  }

  // The live agent's process id, 0 without one.
  int live_pid(const std::string& id) {
    auto slot = run(live_slot(id));
    // The lambda captures nothing and takes the slot as a parameter. A coroutine keeps its
    // parameters in its own frame, while captures would stay in the lambda object, which may be
    // gone when the coroutine resumes.
    return run([](LiveSession slot) -> boost::asio::awaitable<int> {
      auto guard = co_await slot->lock.lock();
      // 0 stands for an empty slot as well as for an agent without a child process.
      co_return slot->agent && slot->agent->child ? slot->agent->child->pid() : 0;
    }(slot));
  }

  // Hands an event to the live agent's handler as its output loop would.
  void feed(const std::string& id, records::AgentEventPayload payload) {
    // Needs a live agent in the slot. The context is taken under the slot's lock, which is
    // released when the inner coroutine ends, so the handler itself does not run under it.
    auto slot = run(live_slot(id));
    auto context =
        run([](LiveSession slot, std::string folder) -> boost::asio::awaitable<AgentContext> {
          auto guard = co_await slot->lock.lock();
          co_return agent_context(*slot->agent, folder);
        }(slot, project().string()));
    auto event = records::new_agent_event(id, HarnessKind::Kind::ClaudeCode, 0, std::nullopt,
                                          std::nullopt, std::move(payload));
    run(handle_agent_event(std::move(event), context, sink(), true));
  }

  // Runs change with both the slot's and the turn's lock held, slot first. The callback may only
  // touch the state: calling live_pid, feed or with_turn from it would wait for a lock that is
  // already held. The slot must hold an agent.
  void with_turn(const std::string& id, std::function<void(TurnState&)> change) {
    auto slot = run(live_slot(id));
    run([](LiveSession slot,
           std::function<void(TurnState&)> change) -> boost::asio::awaitable<void> {
      auto guard = co_await slot->lock.lock();
      auto turn_guard = co_await slot->agent->turn->lock.lock();
      change(slot->agent->turn->state);
    }(slot, std::move(change)));
  }

  // Needs a live agent, as with_turn does. Capturing idle by reference works because run returns
  // only after the callback has been through.
  bool turn_idle(const std::string& id) {
    bool idle = false;
    with_turn(id, [&](TurnState& state) { idle = !state.running; });
    return idle;
  }

  // A Claude Code session made through send_message whose first turn has
  // ended.
  void new_idle_session(const std::string& id) {
    auto request = request_for(id, "first");
    request.is_new_session = true;
    auto sent = run(send_message(std::move(request)));
    ASSERT_TRUE(sent) << sent.error();
    // The text alone does not prove that the turn is over, and a message sent before its end would
    // be queued. Hence the second wait, for the turn's own state. A failed ASSERT here leaves only
    // this helper, not the test that called it.
    ASSERT_TRUE(eventually([&] { return shown_text("echo: first"); }));
    ASSERT_TRUE(eventually([&] { return turn_idle(id); }));
  }
};

// Covers a worktree that is asked for without a start. The engine then only derives the names, so
// "plan" gives the folder .claude/worktrees/plan and the branch worktree-plan, and passes the name
// on to the agent.
TEST_F(SendMessageTest, NewClaudeSessionWithoutAStartOnlyNamesTheWorktree) {
  auto request = request_for("s1", "make a plan\nfor today");
  request.is_new_session = true;
  request.use_worktree = true;
  request.worktree_name = "plan";
  auto sent = run(send_message(std::move(request)));
  ASSERT_TRUE(sent) << sent.error();
  const auto& created = std::get<Created>(*sent);

  const auto folder = project() / ".claude" / "worktrees" / "plan";
  EXPECT_EQ(created.entry.cwd, folder.string());
  EXPECT_EQ(created.entry.branch, "worktree-plan");
  // Kept out of the project's status before Claude Code makes it.
  const std::string exclude = nolm::testing::read_file(project() / ".git/info/exclude");
  EXPECT_TRUE(exclude.ends_with("\n/.claude/worktrees/\n")) << exclude;
  EXPECT_EQ(created.entry.worktree_name, "plan");
  // The title joins the prompt's two lines with a space. It stays unlocked because the request
  // gave no title of its own.
  EXPECT_EQ(created.entry.title, "make a plan for today");
  EXPECT_FALSE(created.entry.title_locked);
  EXPECT_FALSE(std::filesystem::exists(folder)) << "Claude Code makes the worktree itself";
  // Read once the fake has written it whole.
  ASSERT_TRUE(eventually([&] { return report().is_object(); }));
  auto args = report()["argv"].get<std::vector<std::string>>();
  // The flag and its value are two arguments, so the name is the element after "-w". The ASSERT
  // has to come before w + 1 is read.
  auto w = std::ranges::find(args, "-w");
  ASSERT_NE(w, args.end());
  EXPECT_EQ(*(w + 1), "plan");
  // The agent starts in the project although the entry's cwd already names the worktree, because
  // that folder does not exist yet.
  EXPECT_EQ(report()["cwd"], project().string());
  // The agent is started under the id the engine chose, so both sides speak of the same session.
  EXPECT_EQ(std::ranges::count(args, "--session-id=s1"), 1);

  auto stored = run(store::find_session("s1"));
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->cwd, folder.string());
  // The first turn's message is among the events handed back, its baseline
  // the project's HEAD.
  ASSERT_FALSE(created.events.empty());
  // The payload is a variant: get_if gives null when the first event is of another kind, and the
  // check below stops the test before it is dereferenced.
  const auto* user = std::get_if<records::UserMessage>(&created.events.front().payload);
  ASSERT_NE(user, nullptr);
  EXPECT_EQ(user->baseline, git_in(project(), {"rev-parse", "HEAD"}));
  // The prompt itself keeps its line break; only the title was flattened.
  EXPECT_TRUE(eventually([&] { return shown_text("echo: make a plan\nfor today"); }));
}

TEST_F(SendMessageTest, ASessionInAWorktreeTheAgentMakesIsTitledByTheModel) {
  // The file holds the answer of the fake's one-shot run, the separate call that asks the model
  // for a title. The second variable names the file in which that run is recorded.
  nolm::testing::write_file(home() / "oneshot.json", R"({"title": "Dark mode toggle"})");
  nolm::testing::ScopedEnv answer("FAKE_ONESHOT", (home() / "oneshot.json").c_str());
  nolm::testing::ScopedEnv log("FAKE_ONESHOT_LOG", (home() / "oneshot.jsonl").c_str());
  auto request = request_for("t1", "add a dark mode toggle");
  request.is_new_session = true;
  request.use_worktree = true;
  auto sent = run(send_message(std::move(request)));
  ASSERT_TRUE(sent) << sent.error();
  // No worktree name is given, and the session still gets a folder other than the project.
  ASSERT_NE(std::get<Created>(*sent).entry.cwd, project().string());

  // The title comes after send_message has returned, as an event of its own, so it has to be
  // waited for.
  ASSERT_TRUE(eventually([&] { return !emitted("session_title").empty(); }));
  // A title from the model does not lock the entry, unlike a title that comes with the request.
  EXPECT_EQ(
      emitted("session_title").back(),
      nlohmann::json({{"sessionId", "t1"}, {"title", "Dark mode toggle"}, {"titleLocked", false}}));
  EXPECT_EQ(run(store::find_session("t1")).value()->title, "Dark mode toggle");
  // The worktree is not there yet when the title is asked for.
  auto ran = nlohmann::json::parse(nolm::testing::read_file(home() / "oneshot.jsonl"));
  // The log was parsed as one JSON value, so a second recorded run would have made the parse
  // throw. One title is asked for, from the project's folder.
  EXPECT_EQ(ran["cwd"], project().string());
}

// With a start given, the engine makes the worktree through git before the agent starts. The agent
// then runs inside the folder and gets no "-w".
TEST_F(SendMessageTest, BaseAndBranchStartsMakeTheWorktreeThroughGit) {
  git_in(project(), {"branch", "topic"});
  struct Case {
    std::string id;
    WorktreeStart start;
    std::string expected_branch;
    bool detached;
  };
  // A base leads to a new branch named after the worktree: "b1tree" gives worktree-b1tree. A
  // branch start checks out the branch itself, as with topic. Git does not check out one branch in
  // two worktrees, so main, which the project holds, is checked out detached instead.
  const std::vector<Case> cases = {
      {"b1", BaseStart{"main"}, "worktree-b1tree", false},
      {"b2", BranchStart{"topic"}, "topic", false},
      // main is checked out in the project itself.
      {"b3", BranchStart{"main"}, "main", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto request = request_for(c.id, "go");
    request.is_new_session = true;
    request.use_worktree = true;
    request.worktree_name = c.id + "tree";
    request.worktree_start = c.start;
    // The outer spaces are trimmed, which gives "Fixed title", and a title from the request is
    // locked.
    request.title = "  Fixed title  ";
    auto sent = run(send_message(std::move(request)));
    ASSERT_TRUE(sent) << sent.error();
    const auto& created = std::get<Created>(*sent);
    const auto folder = project() / ".claude" / "worktrees" / (c.id + "tree");
    EXPECT_EQ(created.entry.cwd, folder.string());
    // For the detached case the entry still names main, the branch the user picked, though git has
    // no branch checked out there.
    EXPECT_EQ(created.entry.branch, c.expected_branch);
    EXPECT_EQ(created.entry.title, "Fixed title");
    EXPECT_TRUE(created.entry.title_locked);
    ASSERT_TRUE(std::filesystem::is_directory(folder));
    const std::string head = git_in(folder, {"rev-parse", "--abbrev-ref", "HEAD"});
    // Git prints the word HEAD in place of a branch name when the checkout is detached.
    EXPECT_EQ(head, c.detached ? "HEAD" : c.expected_branch);
    const auto* user = std::get_if<records::UserMessage>(&created.events.front().payload);
    ASSERT_NE(user, nullptr);
    // The remark about the detached checkout is part of the user message's text, and the
    // comparison demands it in that case and forbids it in the other two.
    EXPECT_EQ(user->text.find("detached at its tip") != std::string::npos, c.detached);
    // The report is replaced at each start. Waiting for this case's folder keeps the loop from
    // reading the arguments left by the case before.
    ASSERT_TRUE(eventually([&] {
      auto started = report();
      return started.is_object() && started["cwd"] == folder.string();
    }));
    auto args = report()["argv"].get<std::vector<std::string>>();
    EXPECT_EQ(std::ranges::count(args, "-w"), 0);
    EXPECT_TRUE(run(store::find_session(c.id)).value().has_value());
  }
  // Three worktrees now lie inside the project, and git status is still empty because their folder
  // is excluded.
  EXPECT_EQ(git_in(project(), {"status", "--porcelain"}), "");
}

// The worktree is made before the index entry is written. When that write fails, the worktree has
// to be undone, or it would be left with no session pointing to it.
TEST_F(SendMessageTest, AFailedIndexWriteRemovesTheWorktreeMadeForTheSession) {
  git_in(project(), {"branch", "topic"});
  // main, topic and far all stand at the same commit here, so this one id serves for both
  // comparisons at the end.
  const std::string topic_tip = git_in(project(), {"rev-parse", "topic"});
  // A branch that only origin has: the worktree's add makes it here.
  const auto origin = home() / "origin.git";
  git_in(home(), {"init", "-q", "--bare", origin.string()});
  git_in(project(), {"remote", "add", "origin", origin.string()});
  // Pushes main under the name far. After the fetch the project knows origin/far but has no local
  // branch far.
  git_in(project(), {"push", "-q", "origin", "main:refs/heads/far"});
  git_in(project(), {"fetch", "-q", "origin"});
  // An entry from before shows that the failed write leaves the existing index readable and
  // unchanged.
  records::SessionIndexItem earlier;
  earlier.session_id = "earlier";
  earlier.project_path = project().string();
  earlier.cwd = project().string();
  ASSERT_TRUE(run(store::add_session(earlier)));
  // A full disk for the index's folder: reading the index still works,
  // writing it does not.
  const auto sessions = run(store::sessions_dir()).value();
  store::fail_replaces_in_for_tests(sessions, ENOSPC);
  // Clears the forced failure in a destructor because a failed ASSERT returns early from the test.
  // Without it the failure would stay in force for tests that run later in the same process.
  struct Heal {
    ~Heal() { store::fail_replaces_in_for_tests({}, 0); }
  } heal;

  struct Case {
    std::string id;
    WorktreeStart start;
  };
  const std::vector<Case> cases = {
      {"r1", BaseStart{"main"}},
      {"r2", BranchStart{"topic"}},
      {"r3", BranchStart{"far"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const std::string name = c.id + "tree";
    auto request = request_for(c.id, "go");
    request.is_new_session = true;
    request.use_worktree = true;
    request.worktree_name = name;
    request.worktree_start = c.start;
    auto sent = run(send_message(std::move(request)));
    ASSERT_FALSE(sent);
    // Only the beginning of the temporary file's name is compared, up to ".nolm-", since the rest
    // is not fixed by this test.
    EXPECT_NE(sent.error().text.find("could not write " + (sessions / "index.json.nolm-").string()),
              std::string::npos)
        << sent.error();
    EXPECT_NE(sent.error().text.find("No space left on device"), std::string::npos) << sent.error();

    auto listed = run(store::load_sessions());
    ASSERT_TRUE(listed) << listed.error();
    // A count of one means that the new session is not listed and that the earlier one has not
    // been lost.
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front().session_id, "earlier");
    EXPECT_FALSE(std::filesystem::exists(project() / ".claude" / "worktrees" / name));
    // Only r1 would make a branch of this name. For r2 and r3 the check holds that none appears
    // either.
    EXPECT_EQ(git_in(project(), {"branch", "--list", "worktree-" + name}), "");
    // Git keeps its own list of worktrees, so deleting the folder alone would still leave the name
    // here.
    EXPECT_EQ(git_in(project(), {"worktree", "list", "--porcelain"}).find(name), std::string::npos);
    // A start would have left report.json, so its absence shows that the index is written before
    // the agent is started.
    EXPECT_FALSE(std::filesystem::exists(home() / "report.json")) << "no agent was started";
  }
  // The user's own branch and checkout are as they were; the undo removes
  // only the session's own branch name, so the local branch made from
  // origin's stays.
  EXPECT_EQ(git_in(project(), {"rev-parse", "topic"}), topic_tip);
  EXPECT_EQ(git_in(project(), {"rev-parse", "far"}), topic_tip);
  EXPECT_EQ(git_in(project(), {"rev-parse", "--abbrev-ref", "HEAD"}), "main");
  EXPECT_EQ(git_in(project(), {"status", "--porcelain"}), "");
}

TEST_F(SendMessageTest, NamesFromOutsideAreCheckedBeforeTheyReachAPathOrGit) {
  struct Case {
    std::string id;
    std::optional<std::string> worktree_name;
    std::optional<WorktreeStart> start;
    bool use_worktree;
    std::string error;
  };
  // Each case brings one bad value: an id with a path in it, a worktree name with a path in it, a
  // base without a worktree, and a base and a branch that begin with a dash, which git could read
  // as options.
  const std::vector<Case> cases = {
      {"../escape", std::nullopt, std::nullopt, false, "invalid id: ../escape"},
      {"n1", "../../evil", std::nullopt, true, "worktree"},
      {"n2", std::nullopt, BaseStart{"main"}, false,
       "a base needs a worktree to check it out into"},
      {"n3", "n3tree", BaseStart{"--upload-pack=touch x"}, true,
       "--upload-pack=touch x is not a branch, tag or commit in this repository"},
      {"n4", "n4tree", BranchStart{"-f"}, true, "-f is not a branch name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto request = request_for(c.id, "go");
    request.is_new_session = true;
    request.use_worktree = c.use_worktree;
    request.worktree_name = c.worktree_name;
    request.worktree_start = c.start;
    auto sent = run(send_message(std::move(request)));
    ASSERT_FALSE(sent);
    EXPECT_NE(sent.error().text.find(c.error), std::string::npos) << sent.error();
  }
  // These would be traces of a name having been used. The file x, for one, is what the command in
  // case n3 would create.
  EXPECT_FALSE(std::filesystem::exists(home() / "escape.jsonl"));
  EXPECT_FALSE(std::filesystem::exists(project() / "x"));
  EXPECT_FALSE(std::filesystem::exists(home() / "evil"));

  auto unknown = request_for("n5", "go");
  unknown.is_new_session = true;
  // from_id takes a harness that is not among the built-in kinds. Its model is cleared because
  // "opus" from request_for belongs to Claude Code.
  unknown.harness = HarnessKind::from_id("zed");
  unknown.model = "";
  auto refused = run(send_message(std::move(unknown)));
  ASSERT_FALSE(refused);
  // The fake Claude Code installed here is not named: the refusal is the
  // missing agent's alone.
  EXPECT_EQ(refused.error().text, "zed isn't installed. Nolm can't install zed, then send again.");
}

// Sends three requests to the same plain folder: with a worktree, with a worktree from a base, and
// with none. The first two are refused with different messages and leave no entry, and the third
// is taken.
TEST_F(SendMessageTest, AFolderThatIsNoRepositoryGetsNoWorktreeTask) {
  const auto plain = home() / "plain";
  std::filesystem::create_directories(plain);
  auto request = request_for("f1", "go");
  request.is_new_session = true;
  request.project_path = plain.string();
  request.use_worktree = true;
  auto refused = run(send_message(std::move(request)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text,
            plain.string() +
                " is no git repository \u2014 pass --no-worktree to run in it "
                "as it is");
  // find_session gives a result that holds an optional. value_or reduces it to the optional, which
  // is false when there is no entry.
  EXPECT_FALSE(run(store::find_session("f1")).value_or(std::nullopt)) << "no entry is left";
  // The refusal comes before any folder for worktrees is created.
  EXPECT_FALSE(std::filesystem::exists(plain / ".claude"));

  // A tree made here from a base fails with the worktree step's own message.
  auto based = request_for("f3", "go");
  based.is_new_session = true;
  based.project_path = plain.string();
  based.use_worktree = true;
  based.worktree_start = BaseStart{"HEAD"};
  auto failed = run(send_message(std::move(based)));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "HEAD is not a branch, tag or commit in this repository");
  EXPECT_FALSE(run(store::find_session("f3")).value_or(std::nullopt)) << "no entry is left";

  // Run in it as it is, the same folder takes the task.
  auto as_is = request_for("f2", "go");
  // use_worktree keeps its default here, which is the way on that the first refusal points to.
  as_is.is_new_session = true;
  as_is.project_path = plain.string();
  auto sent = run(send_message(std::move(as_is)));
  ASSERT_TRUE(sent) << sent.error();
}

// The refusal comes before the start does anything: a bot living in the
// plain folder gets no chat opened for a session that never comes.
TEST_F(SendMessageTest, APlainFolderIsRefusedBeforeABotChatOpens) {
  bots::Bot bot;
  bot.id = "b1";
  bot.name = "Ada";
  bot.path = (home() / "plain-bot").string();
  bot.created = "2026-01-02T03:04:05+00:00";
  bot.welcome = "hi";
  // The folder exists and belongs to the bot, so the missing repository is the reason that is left
  // for the refusal.
  std::filesystem::create_directories(bot.path);
  nolm::testing::write_file(home() / "bots.json", json::to_pretty_string(std::vector{bot}));

  auto request = request_for("pb1", "go");
  request.is_new_session = true;
  request.project_path = bot.path;
  request.use_worktree = true;
  auto refused = run(send_message(std::move(request)));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(
      refused.error().text.ends_with(" is no git repository \u2014 pass --no-worktree to "
                                     "run in it as it is"))
      << refused.error();
  // Opening a bot's chat leaves these two marks under the session's id. Both have to be missing,
  // or a later session with this id would be taken for one already greeted or handed over.
  EXPECT_FALSE(bots::chat_greeted("pb1"));
  EXPECT_FALSE(bots::take_handoff("pb1"));
}

TEST_F(SendMessageTest, AnIdleAgentTakesTheMessageAsATurn) {
  const std::string exclude = nolm::testing::read_file(project() / ".git/info/exclude");
  new_idle_session("s");
  // A session without a worktree leaves the project's exclude as it was.
  EXPECT_EQ(nolm::testing::read_file(project() / ".git/info/exclude"), exclude);
  // The process id is compared after the second message. If it is the same, the message went to
  // the running agent and not to a restarted one.
  const int pid = live_pid("s");
  auto sent = run(send_message(request_for("s", "again")));
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_FALSE(std::get<Sent>(*sent).queued);
  EXPECT_TRUE(eventually([&] { return shown_text("echo: again"); }));
  EXPECT_EQ(live_pid("s"), pid);
}

// The fake's start line names no working folder, so it is not read: a card
// asked right after it comes before any line that names the session, and
// still belongs to the session the agent runs.
TEST_F(SendMessageTest, ACardAskedBeforeAnyLineNamesTheSessionIsTheSessions) {
  // Pairs each prompt that makes the fake ask for something with the type of the event that should
  // follow.
  const std::pair<std::string, std::string> asks[] = {{"ask-permission", "permission_requested"},
                                                      {"ask-question 2", "questions_asked"}};
  for (const auto& [ask, type] : asks) {
    SCOPED_TRACE(ask);
    // Each type gets a session of its own. The sink still holds the first case's events during the
    // second, but the loop below looks for the current type only.
    const std::string id = "s-" + type;
    auto request = request_for(id, ask);
    request.is_new_session = true;
    auto sent = run(send_message(std::move(request)));
    ASSERT_TRUE(sent) << sent.error();
    std::optional<nlohmann::json> card;
    ASSERT_TRUE(eventually([&] {
      for (const auto& shown : emitted("agent_event"))
        if (shown["payload"]["type"] == type) card = shown;
      return card.has_value();
    }));
    EXPECT_EQ((*card)["sessionId"], id);
  }
}

TEST_F(SendMessageTest, ARunningTurnQueuesUntilItsEndFlushesTheQueue) {
  new_idle_session("s");
  // "hang" makes the fake say "working" and leave its turn open, so the next message meets a
  // running turn. Waiting for that text makes sure the turn has really begun.
  ASSERT_TRUE(run(send_message(request_for("s", "hang"))));
  ASSERT_TRUE(eventually([&] { return shown_text("working"); }));
  auto sent = run(send_message(request_for("s", "later")));
  ASSERT_TRUE(sent) << sent.error();
  ASSERT_TRUE(std::get<Sent>(*sent).queued.has_value());
  EXPECT_EQ(std::get<Sent>(*sent).queued->text, "later");
  // The message is held by the engine and has not been passed to the agent, which would have
  // echoed it.
  EXPECT_FALSE(shown_text("echo: later"));

  // The fake does not end a hanging turn, so the test hands the engine a turn end itself. Handling
  // that event is what sends "later" to the agent.
  records::TurnCompleted done;
  done.final_text = "hung up";
  feed("s", done);
  EXPECT_TRUE(eventually([&] { return shown_text("echo: later"); }));
  auto changes = emitted("queue_changed");
  ASSERT_FALSE(changes.empty());
  // The last queue_changed event is the one that counts: the earlier one announced the message,
  // this one announces that the queue is empty again.
  EXPECT_TRUE(changes.back()["queued"].empty());
  // The logged turn end carries the project's snapshot.
  bool snapshot = false;
  // The log holds the ends of several turns: "first", the hanging one and perhaps "later". The
  // final text picks out the one that was fed in above.
  for (const auto& event : logged("s")) {
    const auto* end = std::get_if<records::TurnCompleted>(&event.payload);
    if (end && end->final_text == "hung up") snapshot = end->head.has_value();
  }
  EXPECT_TRUE(snapshot);
}

// Has the same hanging turn as the test before. The open tool call is the one difference, and it
// turns queueing into sending at once.
TEST_F(SendMessageTest, AnOpenToolCallTakesTheMessageAtOnce) {
  new_idle_session("s");
  ASSERT_TRUE(run(send_message(request_for("s", "hang"))));
  ASSERT_TRUE(eventually([&] { return shown_text("working"); }));
  // No matching end of the call follows, so the count of open calls stays at 1 while the message
  // is sent.
  feed("s", records::ToolCallStarted{.call_id = "c1", .name = "Bash"});
  uint64_t open = 0;
  with_turn("s", [&](TurnState& state) { open = state.open_tool_calls; });
  EXPECT_EQ(open, 1u);
  auto sent = run(send_message(request_for("s", "meanwhile")));
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_FALSE(std::get<Sent>(*sent).queued);
  EXPECT_TRUE(eventually([&] { return shown_text("echo: meanwhile"); }));
}

TEST_F(SendMessageTest, AnIdleAgentRestartsForANewEffortOrAfterAFailedSignIn) {
  new_idle_session("s");
  int pid = live_pid("s");

  // The effort is a start argument of the agent, so a changed one needs a new process. The changed
  // process id shows the restart and --resume shows that it carries on the same session.
  auto effort = request_for("s", "lower effort");
  effort.effort = records::Effort::Low;
  ASSERT_TRUE(run(send_message(std::move(effort))));
  ASSERT_TRUE(eventually([&] { return shown_text("echo: lower effort"); }));
  EXPECT_NE(live_pid("s"), pid);
  auto args = report()["argv"].get<std::vector<std::string>>();
  EXPECT_EQ(*(std::ranges::find(args, "--effort") + 1), "low");
  EXPECT_EQ(std::ranges::count(args, "--resume=s"), 1);
  // Without this wait the next message could meet a running turn and be queued, and the restart
  // would not be tried.
  ASSERT_TRUE(eventually([&] { return turn_idle("s"); }));

  pid = live_pid("s");
  // Sets by hand what a failed sign-in leaves in the turn's state.
  with_turn("s", [](TurnState& state) { state.auth_failed = true; });
  auto same = request_for("s", "signed in again");
  // The effort is the one the agent already runs with, so the failed sign-in is the only cause
  // left for this restart.
  same.effort = records::Effort::Low;
  ASSERT_TRUE(run(send_message(std::move(same))));
  ASSERT_TRUE(eventually([&] { return shown_text("echo: signed in again"); }));
  EXPECT_NE(live_pid("s"), pid);
}

// add_entry writes an index entry and starts nothing, so the slot is empty when the message comes.
// send_message starts the agent and gives it the message in one go.
TEST_F(SendMessageTest, ASessionWithoutAnAgentGetsOneStarted) {
  add_entry("s");
  auto request = request_for("s", "hello");
  request.project_path = home().string();
  auto sent = run(send_message(std::move(request)));
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_FALSE(std::get<Sent>(*sent).queued);
  EXPECT_NE(live_pid("s"), 0);
  EXPECT_TRUE(eventually([&] { return shown_text("echo: hello"); }));
  auto args = report()["argv"].get<std::vector<std::string>>();
  // The session is in the index already, so the agent is told to resume it and not to open a new
  // one under this id.
  EXPECT_EQ(std::ranges::count(args, "--resume=s"), 1);
}

TEST_F(SendMessageTest, WhenTheOutputEndsTheTurnFailsAndTheQueuedMessagesAreLogged) {
  new_idle_session("s");
  ASSERT_TRUE(run(send_message(request_for("s", "hang"))));
  ASSERT_TRUE(eventually([&] { return shown_text("working"); }));
  ASSERT_TRUE(run(send_message(request_for("s", "one"))).value().index() == 1);
  ASSERT_TRUE(run(send_message(request_for("s", "two"))));
  const int pid = live_pid("s");
  // Marks where the events of the killed agent begin, so that those of the earlier turns stay out
  // of the comparison below.
  const size_t shown_before = emitted("agent_event").size();
  ::kill(pid, SIGKILL);

  ASSERT_TRUE(eventually([&] {
    auto statuses = emitted("session_status");
    return !statuses.empty() && statuses.back()["status"] == "completed";
  }));
  auto shown = emitted("agent_event");
  std::vector<std::string> kinds;
  for (size_t i = shown_before; i < shown.size(); ++i) {
    kinds.push_back(shown[i]["payload"]["type"]);
  }
  // The order is fixed: each queued message comes directly before its own error, "one" before
  // "two", and the end of the cut turn comes last.
  EXPECT_EQ(kinds, (std::vector<std::string>{"user_message", "error", "user_message", "error",
                                             "turn_completed"}));
  const auto& end = shown.back()["payload"];
  EXPECT_EQ(end["status"], "error");
  EXPECT_EQ(end["stopReason"], "process_exited");
  EXPECT_EQ(end["finalText"], "Claude Code stopped before the turn finished");
  // One past the mark is the error that belongs to the first queued message.
  EXPECT_EQ(shown[shown_before + 1]["payload"]["message"],
            "This message could not be sent: the agent exited before this queued message was "
            "sent \u2014 send it again to retry");
  // The queue is emptied as well, so the messages are not shown as waiting and failed at the same
  // time.
  EXPECT_TRUE(emitted("queue_changed").back()["queued"].empty());

  // Logged: each queued message with its error; the turn's end is shown only.
  std::vector<std::string> logged_kinds;
  auto log = logged("s");
  for (const auto& event : log) logged_kinds.push_back(testing::payload_type(event));
  ASSERT_GE(logged_kinds.size(), 4u);
  // The last four logged events are the two pairs. A logged turn end would come after them and
  // shift the slice, so this also shows that it was left out.
  EXPECT_EQ(std::vector<std::string>(logged_kinds.end() - 4, logged_kinds.end()),
            (std::vector<std::string>{"user_message", "error", "user_message", "error"}));
  // Four from the end is the message "one", and it keeps its queued mark in the log.
  EXPECT_TRUE(std::get<records::UserMessage>(log[log.size() - 4].payload).queued);

  // The next message starts a new agent.
  ASSERT_TRUE(run(send_message(request_for("s", "back"))));
  EXPECT_TRUE(eventually([&] { return shown_text("echo: back"); }));
  EXPECT_NE(live_pid("s"), pid);
}

// An agent that ends before it says anything (a refused flag, a missing
// sign-in, a crash) fails the send that started it with the last of what it
// wrote on standard error, masked and cut; its cut turn ends with the
// harness's reason alone, and the index says "completed".
TEST_F(SendMessageTest, AnAgentThatEndsUnheardFailsTheSendWithItsStandardError) {
  // Has to come before the sends, since only values that are remembered can be masked.
  store::remember_secret_value("hunter2-refusal-secret");
  struct Case {
    const char* id;
    const char* script;  // the agent's body
    std::string said;    // what its error must hold
  };
  // The agent ends without reading, ends after reading the prompt, or writes far more than fits.
  // The third writes 5000 times x and then the token line. The error must stay below 500 bytes and
  // still hold that last line, so it is the beginning that is cut.
  const std::vector<Case> cases = {
      {"before_reading",
       "echo 'error: --dangerously-skip-permissions cannot be used with root' >&2; exit 2",
       "error: --dangerously-skip-permissions cannot be used with root"},
      {"after_the_prompt", "read line; echo 'not signed in' >&2; exit 1", "not signed in"},
      {"long_and_secret",
       "head -c 5000 /dev/zero | tr '\\0' x >&2; echo >&2; echo 'token hunter2-refusal-secret' "
       ">&2; exit 3",
       "token " + std::string(store::kSecretMask)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const auto bin = home() / c.id;
    std::filesystem::create_directories(bin);
    nolm::testing::write_file(bin / "claude", std::string("#!/bin/sh\n") + c.script + "\n");
    ::chmod((bin / "claude").c_str(), 0755);
    // Puts the case's folder in front, so this script is found as claude before the fixture's
    // fake. The old PATH stays behind it because the scripts need head and tr.
    nolm::testing::ScopedEnv path("PATH", (bin.string() + ":" + std::getenv("PATH")).c_str());
    // Where an agent was found is remembered. Without this reset the next case would still run the
    // script of the case before.
    harness::reset_lookups_for_tests();
    add_entry(c.id);

    auto request = request_for(c.id, "hello");
    request.project_path = home().string();
    auto sent = run(send_message(std::move(request)));
    ASSERT_FALSE(sent) << "answered as sent";
    const std::string& error = sent.error();
    EXPECT_NE(error.find("Claude Code stopped before the turn finished"), std::string::npos)
        << error;
    EXPECT_NE(error.find(c.said), std::string::npos) << error;
    EXPECT_EQ(error.find("hunter2-refusal-secret"), std::string::npos) << error;
    EXPECT_LT(error.size(), 500u) << error;

    // The log keeps the message; nothing of it holds the secret.
    for (const auto& event : logged(c.id)) {
      const std::string line = records::agent_event_to_value(event).dump();
      EXPECT_EQ(line.find("hunter2-refusal-secret"), std::string::npos) << line;
    }
    // The failed send is logged once, so the user's words are kept although no agent took them.
    EXPECT_EQ(count(c.id, "user_message"), 1u);
    for (const auto& shown : emitted("agent_event")) {
      // The sink holds the events of all cases so far, so those of other sessions are skipped. The
      // turn's end gives the plain reason, without the standard error that the send's answer
      // carries.
      if (shown["sessionId"] != c.id || shown["payload"]["type"] != "turn_completed") continue;
      EXPECT_EQ(shown["payload"]["finalText"], "Claude Code stopped before the turn finished");
    }
    auto entry = run(store::find_session(c.id));
    ASSERT_TRUE(entry && *entry);
    EXPECT_EQ((*entry)->status, records::SessionStatus::Completed);
    EXPECT_EQ(emitted("session_status").back()["status"], "completed");
  }
  // The remembered values outlive the fixture, and later tests in this process would otherwise
  // have this text masked too.
  store::forget_secret_values_for_tests();
}

// A turn that cannot start on the agent fails the send with one message,
// whatever road the send took, and the turn's own error after it.
TEST_F(SendMessageTest, ATurnThatCannotStartFailsTheSendAsNotHandedWithItsCause) {
  // Prepares the three roads of a send: "idle" has a running agent, "stopped" has only an index
  // entry, and "fresh", used below as a new session, has neither.
  new_idle_session("idle");
  add_entry("stopped");
  // A session's pictures are copied into its folder under "attachments": a
  // file in its place stops the copy.
  std::filesystem::create_directories(home() / "attachments");
  nolm::testing::write_file(home() / "shot.png", "\x89PNG\r\n\x1a\n");
  struct Case {
    const char* id;
    bool is_new;
  } cases[] = {{"idle", false}, {"stopped", false}, {"fresh", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // An empty file with the session's id takes the place of its attachments folder. Creating
    // anything below it fails with "Not a directory", and that system text must come through at
    // the end of the error.
    nolm::testing::write_file(home() / "attachments" / c.id, "");
    auto request = request_for(c.id, "look");
    request.is_new_session = c.is_new;
    if (!c.is_new) request.project_path = home().string();
    request.attachment_paths = {(home() / "shot.png").string()};
    auto sent = run(send_message(std::move(request)));
    ASSERT_FALSE(sent) << "answered as sent";
    // The kind tells a caller that the prompt did not reach the agent, and it has to be the same
    // on all three roads.
    EXPECT_EQ(sent.error().kind, SendFailureKind::prompt_not_handed) << sent.error();
    EXPECT_TRUE(sent.error().text.starts_with("couldn't hand the prompt to the agent: "))
        << sent.error();
    EXPECT_TRUE(sent.error().text.ends_with(": Not a directory")) << sent.error();
  }
}

// The real Claude Code, asked to bypass permissions as root outside a
// sandbox, refuses on its standard error and exits before its first output:
// the send says why, with the model API a scripted one on loopback.
TEST_F(SendMessageTest, TheRealClaudeCodeRefusingToStartFailsTheSendWithItsReason) {
  namespace fs = std::filesystem;
  const fs::path claude = fs::path(NOLM_SOURCE_DIR) / "tests/peers/agents/node_modules/.bin/claude";
  if (!fs::exists(claude)) GTEST_SKIP() << "Claude Code is not installed under tests/peers/agents";
  if (::geteuid() != 0) GTEST_SKIP() << "Claude Code refuses this to root only";
  // The real program gets a home and a temporary folder inside the test's own, so it neither reads
  // nor changes those of the user who runs the test.
  for (const char* dir : {"claude-home", "claude-tmp"}) fs::create_directories(home() / dir);
  // An empty script is enough, since Claude Code is expected to exit before it asks the model
  // anything.
  nolm::testing::write_file(home() / "script.json", "[]");
  nolm::testing::Program model = nolm::testing::start_program_at(
      (fs::path(NOLM_SOURCE_DIR) / "tests/peers/fake_anthropic/fake_anthropic.py").string(),
      {"--script", (home() / "script.json").string(), "--log",
       (home() / "requests.jsonl").string()},
      nolm::testing::environment_with({}), home() / "model.out");
  ASSERT_TRUE(model.wait_for_output("PORT ")) << model.stderr_text();
  // Cuts the port out of the program's output: "PORT 8123" and a line end give "8123". The 5 skips
  // the word and its space.
  std::string port = model.stderr_text().substr(model.stderr_text().find("PORT ") + 5);
  port = port.substr(0, port.find('\n'));

  const std::string path = claude.parent_path().string() + ":" + std::getenv("PATH");
  const std::string base_url = "http://127.0.0.1:" + port;
  // The variables are in force until the array goes out of scope at the end of the test. The
  // sandbox variable must not be inherited, because inside a sandbox the refusal would not come.
  nolm::testing::ScopedEnv env[] = {
      {"PATH", path.c_str()},
      {"HOME", (home() / "claude-home").c_str()},
      {"TMPDIR", (home() / "claude-tmp").c_str()},
      {"IS_SANDBOX", nullptr},
      {"CLAUDE_CONFIG_DIR", nullptr},
      {"ANTHROPIC_BASE_URL", base_url.c_str()},
      {"ANTHROPIC_API_KEY", "sk-fake"},
      {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
      {"DISABLE_TELEMETRY", "1"},
      {"CLAUDE_CODE_MAX_RETRIES", "0"},
  };
  // Needed after the change of PATH, or the fake found earlier would be started instead.
  harness::reset_lookups_for_tests();
  // Claude Code takes UUIDs only.
  const std::string id = "0195f2a0-1b2c-7d3e-8f40-5a6b7c8d9e1a";
  add_entry(id);
  auto request = request_for(id, "hello");
  request.project_path = home().string();
  request.permission_mode = records::ApprovalPolicy::BypassPermissions;
  auto sent = run(send_message(std::move(request)));
  ASSERT_FALSE(sent) << "answered as sent";
  // The words come from Claude Code's own refusal, so finding them shows that its standard error
  // reached the answer.
  EXPECT_NE(sent.error().text.find("root/sudo"), std::string::npos) << sent.error();
  auto entry = run(store::find_session(id));
  ASSERT_TRUE(entry && *entry);
  EXPECT_EQ((*entry)->status, records::SessionStatus::Completed);
}

TEST_F(SendMessageTest, AClaudeForkWithAWorktreeStartsInTheProjectAndIsAForkOnce) {
  add_entry("f1");
  const auto folder = project() / ".claude" / "worktrees" / "forked";
  // Builds the entry that a fork has before its first message: it names the session it came from
  // and a worktree whose folder does not exist yet.
  ASSERT_TRUE(run(store::change_index([&](store::SessionList& list) {
    auto& entry = list.back();
    entry.harness = HarnessKind::Kind::ClaudeCode;
    entry.model = "opus";
    entry.effort = records::Effort::High;
    entry.project_path = project().string();
    entry.cwd = folder.string();
    entry.fork_from = "origin-session";
    entry.worktree_name = "forked";
    return store::IndexChange::Save;
  })));
  ASSERT_TRUE(run(send_message(request_for("f1", "carry on"))));
  ASSERT_TRUE(eventually([&] { return shown_text("echo: carry on"); }));
  auto started = report();
  // The worktree's folder is still to be made by Claude Code, so the start has to be in the
  // project and not in the entry's cwd.
  EXPECT_EQ(started["cwd"], project().string());
  auto args = started["argv"].get<std::vector<std::string>>();
  // The first start resumes the session the fork came from, and --fork-session makes the agent
  // carry on in a copy of it.
  EXPECT_EQ(std::ranges::count(args, "--resume=origin-session"), 1);
  EXPECT_EQ(std::ranges::count(args, "--fork-session"), 1);
  EXPECT_EQ(*(std::ranges::find(args, "-w") + 1), "forked");
  // Cleared by the first start. If it stayed, the next start would fork the origin again and lose
  // what was said in this session.
  EXPECT_FALSE(run(store::find_session("f1")).value()->fork_from);
  // Claude Code makes the worktree: the turn is compared with the project's HEAD.
  auto log = logged("f1");
  auto user = std::ranges::find_if(log, [](const records::AgentEvent& e) {
    return std::holds_alternative<records::UserMessage>(e.payload);
  });
  ASSERT_NE(user, log.end());
  EXPECT_EQ(std::get<records::UserMessage>(user->payload).baseline,
            git_in(project(), {"rev-parse", "HEAD"}));
}

TEST_F(SendMessageTest, AMovedTaskGetsItsHandOverNoteWithTheFirstMessage) {
  add_entry("h1");
  // Sets up a task that has been moved: the entry carries the switched mark, and the log below
  // holds a message to Codex followed by the event of the switch.
  ASSERT_TRUE(run(store::change_index([](store::SessionList& list) {
    list.back().switched = true;
    list.back().model = "opus";
    list.back().effort = records::Effort::High;
    return store::IndexChange::Save;
  })));
  // What the other agent did before the task moved here.
  const HarnessKind codex = HarnessKind::Kind::Codex;
  ASSERT_TRUE(run(store::append_session_event(records::new_agent_event(
      "h1", codex, 1, std::nullopt, std::nullopt, records::UserMessage{.text = "fix the bug"}))));
  ASSERT_TRUE(run(store::append_session_event(records::new_agent_event(
      "h1", HarnessKind::Kind::ClaudeCode, 2, std::nullopt, std::nullopt,
      records::AgentSwitched{
          .from = codex, .to = HarnessKind::Kind::ClaudeCode, .resumed = false}))));
  auto request = request_for("h1", "continue");
  request.project_path = home().string();
  ASSERT_TRUE(run(send_message(std::move(request))));
  // Checks three parts of one prompt: the heading of the note, the earlier conversation from the
  // log, and the new message, which is set apart so the agent can tell it from the history.
  EXPECT_TRUE(eventually([&] {
    return shown_text_containing(
               "echo: [Nolm: the user just moved this task to you, Claude Code") &&
           shown_text_containing("User: fix the bug") &&
           shown_text_containing("The user's new message:\n\ncontinue");
  }));
}

TEST_F(SendMessageTest, AnAutoContinueGoesOnlyWhileTheEntryStillWaitsForIt) {
  add_entry("c1");
  // Puts the entry back into a known state before each step, since a send may clear the time.
  auto set_continue = [](std::optional<std::string> at, bool off) {
    ASSERT_TRUE(run(store::change_index([at, off](store::SessionList& list) {
      list.back().continue_at = at;
      list.back().continue_off = off;
      list.back().model = "opus";
      list.back().effort = records::Effort::High;
      return store::IndexChange::Save;
    })));
  };
  auto prompt = [&](std::string seen) {
    auto request = request_for("c1", "continue");
    request.project_path = home().string();
    // The time the sender believes the entry is waiting for. send_message compares it with the
    // stored one and goes on only if they agree.
    request.continue_at = std::move(seen);
    return run(send_message(std::move(request)));
  };
  set_continue("2026-12-19T09:00:00Z", false);
  auto stale = prompt("2026-12-19T08:00:00Z");
  // A time that no longer fits is no error: 08:00 against the stored 09:00 gives a plain success
  // with no issues, and no agent is started.
  ASSERT_TRUE(stale);
  EXPECT_TRUE(std::get<Sent>(*stale).issues.empty());
  EXPECT_EQ(live_pid("c1"), 0);

  set_continue("2026-12-19T09:00:00Z", true);
  ASSERT_TRUE(prompt("2026-12-19T09:00:00Z"));
  EXPECT_EQ(live_pid("c1"), 0) << "switched off: the time is cleared, nothing is sent";
  EXPECT_FALSE(run(store::find_session("c1")).value()->continue_at);

  set_continue("2026-12-19T09:00:00Z", false);
  ASSERT_TRUE(prompt("2026-12-19T09:00:00Z"));
  EXPECT_TRUE(eventually([&] { return shown_text("echo: continue"); }));
  // The time is cleared when the message goes out, so the same wait cannot send a second one.
  EXPECT_FALSE(run(store::find_session("c1")).value()->continue_at);
}

TEST_F(SendMessageTest, ContinueTimersSendAMinuteAfterTheResetUnlessSwitchedOffOrArchived) {
  using std::chrono::seconds;
  // Cut to whole seconds so that formatting the time does not lose a fraction. The check one
  // second before the due time depends on that.
  const auto start = std::chrono::floor<seconds>(std::chrono::system_clock::now());
  runtime::ManualClock clock(start);
  set_auto_continue_clock(&clock);
  // An entry as a finished turn leaves it, with the model it ran.
  auto add_ran = [&](const std::string& id) {
    add_entry(id);
    ASSERT_TRUE(run(store::change_index_entry(id, [](records::SessionIndexItem& item) {
      item.model = "opus";
      return store::IndexChange::Save;
    })));
  };
  for (const char* id : {"on", "off", "arch"}) {
    add_ran(id);
    run(schedule_auto_continue(id, format_rfc3339(start + seconds(600)), sink()));
  }
  // Switching off keeps the stored time and the sleeping timer. The timer finds out only when it
  // wakes, which is why three sleepers are expected below.
  ASSERT_TRUE(run(set_auto_continue("off", false, sink())));
  ASSERT_TRUE(run(store::change_index_entry("arch", [](records::SessionIndexItem& item) {
    item.archived = true;
    return store::IndexChange::Save;
  })));
  // The clock may move only when all three timers are asleep. A timer that started after the
  // advance would count its wait from the later time.
  ASSERT_TRUE(clock.wait_sleeping(3, std::chrono::seconds(10)));
  auto pending = [](const std::string& id) {
    return run(store::find_session(id)).value()->continue_at.has_value();
  };

  // The reset is 600 seconds away and the timer adds a minute, so it is due at 660. At 659 all
  // three must still wait, and one more second wakes them.
  clock.advance(seconds(659));
  EXPECT_TRUE(clock.wait_sleeping(3, std::chrono::seconds(1)));
  EXPECT_TRUE(pending("on") && pending("off") && pending("arch")) << "a second early";
  clock.advance(seconds(1));
  EXPECT_TRUE(eventually([&] { return shown_text("echo: continue"); }));
  EXPECT_TRUE(eventually([&] { return !pending("on") && !pending("off") && !pending("arch"); }));
  EXPECT_EQ(live_pid("off"), 0) << "switched off: cleared, nothing sent";
  EXPECT_EQ(live_pid("arch"), 0) << "archived: cleared, nothing sent";
  // The switch applies to one wait only and is reset together with the time.
  EXPECT_FALSE(run(store::find_session("off")).value()->continue_off);

  // After a restart a time long past fires at once.
  add_ran("late");
  ASSERT_TRUE(run(store::change_index_entry("late", [&](records::SessionIndexItem& item) {
    item.continue_at = format_rfc3339(start - std::chrono::hours(1));
    return store::IndexChange::Save;
  })));
  // The time passed an hour ago, so the message goes out without the clock being moved.
  spawn_auto_continue("late", format_rfc3339(start - std::chrono::hours(1)), sink());
  EXPECT_TRUE(eventually([&] { return live_pid("late") != 0 && !pending("late"); }));
  // The clock is a local of this test, so the engine must let go of it before it is destroyed.
  set_auto_continue_clock(nullptr);
}

TEST_F(SendMessageTest, AFarContinueTimeIsSleptADayAtATime) {
  // A reset near the year 9999 is centuries away: one sleep of the whole
  // wait would overflow the runtime's nanosecond timer and fire at once.
  runtime::ManualClock clock(std::chrono::system_clock::now());
  add_entry("far");
  // Nearly 8000 years ahead, while a signed 64-bit count of nanoseconds holds about 292 years.
  const std::string due = "9999-12-30T00:00:00Z";
  ASSERT_TRUE(run(store::change_index_entry("far", [&](records::SessionIndexItem& item) {
    item.continue_at = due;
    return store::IndexChange::Save;
  })));
  // Runs the waiting coroutine itself with this clock, so the clock shared by the engine's timers
  // need not be changed.
  runtime::Runtime::global().spawn(continue_session(due, "far", sink(), clock));
  ASSERT_TRUE(clock.wait_sleeping(1, std::chrono::seconds(10)));
  clock.advance(std::chrono::hours(24));
  // The second start proves that the timer woke after a day, found the time not yet come and went
  // back to sleep.
  ASSERT_TRUE(clock.wait_started(2, std::chrono::seconds(10)));
  EXPECT_TRUE(clock.wait_sleeping(1, std::chrono::seconds(1)));
  // Each sleep asked for is one day long, never the whole wait.
  for (auto asked : clock.asked()) EXPECT_EQ(asked, std::chrono::hours(24));
  EXPECT_TRUE(run(store::find_session("far")).value()->continue_at) << "nothing claimed";
}

TEST_F(SendMessageTest, AStoredHarnessWinsOverTheRequestsAndARestartWaitsForTheGate) {
  add_entry("g1");
  ASSERT_TRUE(run(store::change_index([](store::SessionList& list) {
    list.back().model = "opus";
    list.back().effort = records::Effort::Medium;
    return store::IndexChange::Save;
  })));
  auto request = request_for("g1", "hello");
  request.project_path = home().string();
  // Both values contradict the stored entry. The echo shows that the fake Claude Code got the
  // message, and the effort "medium" shows that the entry's settings were used.
  request.harness = HarnessKind::Kind::Codex;
  request.model = "not-a-claude-model";

  // While this is set, a new send is held back before it starts. It runs on a thread of its own
  // because it would otherwise block the test that has to lift the gate.
  restart_pending().store(true);
  std::optional<SendAnswer<SendOutcome>> outcome;
  std::thread sender([&] { outcome = run(send_message(std::move(request))); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(outcome.has_value());
  // A send held at the gate is not counted as in flight, so the count can reach 0 while messages
  // wait.
  EXPECT_EQ(sends_in_flight().load(), 0u);
  restart_pending().store(false);
  sender.join();
  ASSERT_TRUE(outcome && *outcome) << (outcome ? outcome->error().text : "");
  // The count is back at 0 once the send has returned, though the turn it started may still be
  // running.
  EXPECT_EQ(sends_in_flight().load(), 0u);
  EXPECT_TRUE(eventually([&] { return shown_text("echo: hello"); }));
  auto args = report()["argv"].get<std::vector<std::string>>();
  EXPECT_EQ(*(std::ranges::find(args, "--effort") + 1), "medium");
}

TEST_F(SendMessageTest, ABotsChatsGetTheirOpeningOrCarryOverNoteOnce) {
  const auto folder = home() / "bots" / "ada";
  std::filesystem::create_directories(folder);
  nolm::testing::write_file(home() / "bots.json",
                            R"([{"id":"a","name":"Ada","path":")" + folder.string() +
                                R"(","created":"2026-01-02T03:04:05+00:00","welcome":"hi"}])");
  for (const char* id : {"older", "newer"}) {
    add_entry(id);
    ASSERT_TRUE(run(store::change_index([&](store::SessionList& list) {
      list.back().cwd = folder.string();
      list.back().model = "opus";
      list.back().effort = records::Effort::High;
      // Only the first letter of the id decides: "older" gets 2026-01-01 and "newer" 2026-01-02.
      // Both chats are in the bot's folder, and their order decides which note each gets.
      list.back().created = std::string("2026-01-0") + (id[0] == 'o' ? "1" : "2") + "T00:00:00Z";
      return store::IndexChange::Save;
    })));
  }
  // Sends a text and returns the whole echo, with any note the engine put in front. The note comes
  // first and the user's words last, so the echo is found by its ending.
  auto said = [&](const std::string& id, const std::string& text) {
    auto request = request_for(id, text);
    EXPECT_TRUE(run(send_message(std::move(request))));
    std::string echoed;
    EXPECT_TRUE(eventually([&] {
      for (const auto& shown : emitted("agent_event")) {
        // value gives an empty string for events without a text, where indexing the const json
        // would be undefined.
        std::string line = shown["payload"].value("text", "");
        if (shown["payload"]["type"] == "assistant_text" && line.starts_with("echo: ") &&
            line.ends_with(text)) {
          echoed = line;
        }
      }
      return !echoed.empty();
    }));
    return echoed;
  };
  // The oldest chat in the bot's folder gets the opening note, and the later one is told that the
  // user moved the bot to a new chat.
  EXPECT_NE(said("older", "one").find("your chat opened on these messages"), std::string::npos);
  EXPECT_NE(said("newer", "two").find("the user just moved you, this bot, to"), std::string::npos);

  // Started again, the oldest chat gets no second opening note.
  auto agent = run(take_agent("older"));
  ASSERT_TRUE(agent);
  // With the agent taken out of its slot and closed, the next message has to start a new one. That
  // start is where a note could be added a second time.
  ASSERT_TRUE(run(close_agent(std::move(*agent))));
  EXPECT_EQ(said("older", "three").find("[Nolm: your chat opened"), std::string::npos);
}

// A review that never went out leaves no mark behind: the same text typed
// later must not pass for Nolm's own.
TEST_F(SendMessageTest, AReviewThatCannotBeSentTakesItsKickoffMarkBack) {
  records::SessionIndexItem entry;
  entry.session_id = "unsendable";
  entry.cwd = project().string();
  entry.project_path = project().string();
  // No agent of this name is installed, so the review fails after its text has been marked as the
  // engine's own.
  entry.harness = HarnessKind::from_id("zed");
  entry.created = "2026-01-02T09:00:00.000Z";
  ASSERT_TRUE(run(store::save_index({entry})));
  auto sent = run(send_review("unsendable", "Review: The user just corrected you.", sink()));
  ASSERT_FALSE(sent);
  // Asks with the very text that was refused, since the mark is kept for a session and a text
  // together.
  EXPECT_FALSE(bots::is_kickoff("unsendable", "Review: The user just corrected you."));
}

}  // namespace
}  // namespace nolm::engine
