// The nolm client's session buttons, reactions and draft listings against
// the real nolm-serve: each confirmation line with the title after the
// change, the server's refusals as the one error line, and nothing on
// standard output.

#include <gtest/gtest.h>

#include "cli_server_fixture.h"
#include "support/fake_github.h"

namespace nolm::server {
namespace {

// Drives the nolm client against a running server and compares exit status, standard output and
// standard error for session, issue and draft commands. Tests get a session whose turn is over
// from idle_session, then pass a command to confirms or refused, which fix the expected channel
// and wording; runs that print data or a partly variable line call nolm directly. The tests then
// look past the printed line, at the session listing or at files under home_. The merge card
// fixture at the end adds a fake GitHub host, which has to exist before the server starts.
class CliManage : public CliServer {
 protected:
  // A session in the plain folder whose first turn has ended.
  std::string idle_session(const std::string& title, std::optional<std::string> parent = {}) {
    std::string id =
        started({"--no-worktree", "--project", plain_.string(), "--title", title, "go"},
                "Started \"" + title + "\"", parent);
    // EXPECT rather than ASSERT, because GoogleTest's fatal assertions only compile in functions
    // returning void. On a timeout the failure is recorded and the id is still returned, so the
    // caller carries on.
    EXPECT_TRUE(eventually([&] { return idle(id); })) << server_->stderr_text();
    return id;
  }
  // A run that must succeed with `line` alone on standard error.
  void confirms(const std::vector<std::string>& args, const std::string& line,
                std::optional<std::string> session = {}) {
    // The session travels apart from the arguments: it is the session the command is run from, not
    // the one it acts on. Left empty, the command has no calling session.
    NolmRun run = nolm(args, session);
    EXPECT_EQ(run.status, 0) << run.err << server_->stderr_text();
    EXPECT_EQ(run.out, "");
    // An exact comparison, so an extra warning or a second line fails the run even when the
    // command worked.
    EXPECT_EQ(run.err, line);
  }
  // A run the server refuses with `message`.
  void refused(const std::vector<std::string>& args, const std::string& message,
               std::optional<std::string> session = {}) {
    NolmRun run = nolm(args, session);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.out, "");
    // The prefix and the newline are added here, so callers pass the bare message.
    EXPECT_EQ(run.err, "nolm: " + message + "\n");
  }
};

TEST_F(CliManage, SessionButtonsConfirmWithTheTitleAfterTheChange) {
  const std::string id = idle_session("First title");
  // Comes first so that the later confirmations, which all expect "Second title", also prove that
  // the new title was stored.
  confirms({"session", "rename", id, "Second title"}, "Renamed it \"Second title\".\n");
  EXPECT_EQ((*find(id))["title"], "Second title");
  confirms({"session", "stop", id}, "Stopped \"Second title\".\n");
  confirms({"session", "set-aside", id}, "Set aside \"Second title\".\n");
  confirms({"session", "unset-aside", id}, "Brought back \"Second title\".\n");
  confirms({"session", "need", id, "Pick: keep or drop the button"},
           "Set the need line on \"Second title\".\n");
  // The same command without a text clears the line instead of setting it.
  confirms({"session", "need", id}, "Cleared the need line on \"Second title\".\n");
  confirms({"session", "settle", id}, "Settled \"Second title\".\n");
  confirms({"session", "unsettle", id}, "Unsettled \"Second title\".\n");
  // This session was started without a parent, so there is nothing to detach from. The refusal
  // names the id, not the title.
  refused({"session", "detach", id}, "session " + id + " has no parent to detach from");
  refused({"session", "rename", "no-such-session", "x"}, "no session no-such-session");

  // A child stands on its own once detached.
  const std::string child = idle_session("The child", id);
  // The parent is the session the child was started from, handed to idle_session as its second
  // argument.
  EXPECT_EQ((*find(child))["parentSessionId"], id);
  confirms({"session", "detach", child}, "Detached \"The child\".\n");
  EXPECT_TRUE((*find(child))["parentSessionId"].is_null());
}

TEST_F(CliManage, SettleIsRefusedMidTurnAndCanDeleteTheWorktree) {
  // There is deliberately no wait for idle here: settle has to arrive while this turn is still
  // running, otherwise it would succeed and the refusal below would not appear.
  const std::string busy =
      started({"--no-worktree", "--title", "Busy", "slow 4000"}, "Started \"Busy\"");
  refused({"session", "settle", busy},
          "session " + busy + " is mid-turn — settle it once the turn finishes, or stop it first");
  // idle_session passes --no-worktree, so this session has finished its turn but owns no worktree.
  // That separates this refusal from the mid-turn one above.
  const std::string plain = idle_session("Plain");
  refused({"session", "settle", "--delete-worktree", plain},
          "session " + plain + " has no worktree of its own to delete");

  // Without --no-worktree the session gets a worktree of its own, which the expected "in worktree"
  // text checks.
  const std::string tree = started({"--title", "Tree", "work"}, "Started \"Tree\" in worktree ");
  // Settling is refused mid-turn, so the turn has to end before the worktree can be deleted.
  ASSERT_TRUE(eventually([&] { return idle(tree); }));
  confirms({"session", "settle", "--delete-worktree", tree},
           "Settled, worktree deleted: \"Tree\".\n");
  // Settled sessions leave the listing; brought back, it runs in the project.
  EXPECT_FALSE(find(tree));
  confirms({"session", "unsettle", tree}, "Unsettled \"Tree\".\n");
  auto after = find(tree);
  // Stops the test if the session did not come back to the listing, since the lines below
  // dereference the result.
  ASSERT_TRUE(after);
  // The worktree is gone, so the working folder falls back to the project's checkout and the
  // worktree name is null.
  EXPECT_EQ((*after)["cwd"], repo_.string()) << after->dump();
  EXPECT_TRUE((*after)["worktreeName"].is_null()) << after->dump();
}

TEST_F(CliManage, ReactsToTheUsersMessageInABotsChat) {
  const std::string chat = idle_session("Ada's chat");
  // Outside a bot's folder the server refuses.
  refused({"session", "react", "like"}, "only a bot's chat takes reactions", chat);
  // The folder becomes a bot's once the chat runs in it.
  json bots = json::array({{{"id", "b1"},
                            {"name", "Ada"},
                            {"path", plain_.string()},
                            {"created", "2026-12-19T10:00:00+00:00"}}});
  // The path equals the folder idle_session runs in, which is what turns the existing chat into a
  // bot's chat. The server is already running, so the new file has to take effect without a
  // restart.
  nolm::testing::write_file(home_ / "bots.json", bots.dump(2));
  // A reaction can be given by name or as the emoji itself: "like" is answered as 👍, while 🎉 below
  // is passed through as typed.
  confirms({"session", "react", "like"},
           "Reacted 👍 to the user's message. End your turn without writing anything.\n", chat);
  confirms({"session", "react", "🎉"},
           "Reacted 🎉 to the user's message. End your turn without writing anything.\n", chat);
  NolmRun unknown = nolm({"session", "react", "shrug"}, chat);
  EXPECT_EQ(unknown.status, 1);
  // Only the start of the list of choices is compared, so the reactions after the first can change
  // without touching this test.
  EXPECT_TRUE(unknown.err.starts_with("nolm: no reaction \"shrug\": pick one of 👀 (seen), "))
      << unknown.err;
}

TEST_F(CliManage, AttachHandsATaskToABotsNewestChat) {
  const std::string chat = idle_session("Ada's chat");
  json bots = json::array({{{"id", "b1"},
                            {"name", "Ada"},
                            {"path", plain_.string()},
                            {"created", "2026-12-19T10:00:00+00:00"}}});
  nolm::testing::write_file(home_ / "bots.json", bots.dump(2));
  // No --project here, so the task runs outside the bot's folder and only the attach below ties it
  // to the bot.
  const std::string task = started({"--no-worktree", "--title", "Task", "go"}, "Started \"Task\"");
  ASSERT_TRUE(eventually([&] { return idle(task); }));
  // The bot is given by name and the server finds its chat: the parent checked below must be the
  // id of the session running in the bot's folder.
  confirms({"session", "attach", task, "--bot", "Ada"}, "Attached \"Task\".\n");
  // The task now sits below the bot's chat, out of the list's top level.
  std::string index = nolm::testing::read_file(home_ / "sessions" / "index.json");
  json entries = json::parse(index, nullptr, false);
  // Without this flag an index that lacks the task would pass, because the checks inside the loop
  // would not run.
  bool found = false;
  for (const json& e : entries) {
    if (e.value("sessionId", "") != task) continue;
    found = true;
    EXPECT_EQ(e["parentSessionId"], chat) << e.dump();
    EXPECT_EQ(e["hidden"], true) << e.dump();
  }
  EXPECT_TRUE(found) << index;
  // The first attach still holds, so a second one is refused even though it names the same bot.
  refused({"session", "attach", task, "--bot", "Ada"},
          "session " + task + " is already a bot's task — detach it first");
}

TEST_F(CliManage, DraftsListedFromTheDraftFile) {
  // Builds an entry in the form the draft file holds. Only the id, prompt, project, worktree
  // choice and creation time vary between drafts.
  auto stored = [](const std::string& id, const std::string& prompt, const fs::path& project,
                   bool worktree, const std::string& created) {
    return json{{"id", id},
                {"prompt", prompt},
                {"projectPath", project.string()},
                {"harness", "claude_code"},
                {"model", "opus"},
                {"effort", "high"},
                {"permissionMode", "auto"},
                {"fast", false},
                {"useWorktree", worktree},
                {"base", nullptr},
                {"created", created}};
  };
  NolmRun none = nolm({"draft", "ls"});
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "No drafts.\n");

  // The older draft is stored first, so the expected order, d-new then d-old, has to come from the
  // creation times. Its prompt opens with a blank line and spaces to show that the row uses the
  // first line with text, trimmed.
  json drafts =
      json::array({stored("d-old", "\n  Park the parser work\nwith notes", repo_, true,
                          "2026-12-19T09:00:00.000Z"),
                   stored("d-new", "Look at the logs", repo_, false, "2026-12-19T11:00:00.000Z")});
  nolm::testing::write_file(home_ / "drafts.json", drafts.dump());
  NolmRun rows = nolm({"draft", "ls"});
  EXPECT_EQ(rows.status, 0) << rows.err;
  EXPECT_EQ(rows.err, "");
  // [checkout] marks a draft that will not get a worktree: d-new has useWorktree false, d-old has
  // it true and shows no mark.
  EXPECT_EQ(rows.out,
            "d-new  claude_code  opus  [checkout]  Look at the logs\n"
            "d-old  claude_code  opus  Park the parser work\n");

  NolmRun listed_json = nolm({"draft", "ls", "--json"});
  EXPECT_EQ(listed_json.status, 0);
  json read = json::parse(listed_json.out);
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0]["id"], "d-new");
  std::vector<std::string> keys;
  for (const auto& [key, value] : read[0].items()) keys.push_back(key);
  // Sorted so that the comparison covers which keys are present, whatever order they are read in.
  std::sort(keys.begin(), keys.end());
  // Eight of the eleven stored fields are listed; permissionMode, fast and base are left out.
  EXPECT_EQ(keys, (std::vector<std::string>{"created", "effort", "harness", "id", "model",
                                            "projectPath", "prompt", "useWorktree"}));
  // Looks at the raw text because the sorted keys above say nothing about order: id must come
  // directly before prompt, indented by four spaces.
  EXPECT_TRUE(listed_json.out.find("\"id\": \"d-new\",\n    \"prompt\": ") != std::string::npos)
      << listed_json.out;

  // Both drafts belong to repo_, so the filter keeps both and the output must equal the unfiltered
  // rows.
  NolmRun here = nolm({"draft", "ls", "--project", repo_.string()});
  EXPECT_EQ(here.out, rows.out);
  NolmRun elsewhere = nolm({"draft", "ls", "--project", plain_.string()});
  EXPECT_EQ(elsewhere.status, 0) << elsewhere.err;
  EXPECT_EQ(elsewhere.out, "");
  EXPECT_EQ(elsewhere.err, "No drafts in that project.\n");
}

TEST_F(CliManage, MergeCardRefusalsComeBackAsTheErrorLine) {
  const std::string chat = idle_session("Chat");
  const std::string task = idle_session("Task");
  // The task is the argument and the chat is the calling session. The task runs in the plain
  // folder, which gives it no branch to look up.
  refused({"session", "merge-card", task}, "session " + task + " has no branch", chat);
  refused({"session", "merge-card", "no-such-task"}, "no session no-such-task", chat);
  // Same task, but no calling session: the missing chat is now reported rather than the missing
  // branch.
  refused({"session", "merge-card", task},
          "run this from inside a Nolm session: the card goes in its chat.");
}

// The server's gh reaches the fake GitHub host, where the checkout is
// acme/app.
class CliMergeCard : public CliManage {
 protected:
  // Replaces the inherited setup instead of extending it, because the server has to start with the
  // fake host. The order matters: fs::canonical throws on a path that does not exist, so plain_ is
  // created first, and host_ is filled before start_server_at dereferences it.
  void SetUp() override {
    repo_ = fs::canonical(nolm::testing::make_origin_and_clone(scratch_.path()).project);
    fs::create_directories(plain_);
    plain_ = fs::canonical(plain_);
    host_.emplace(scratch_ / "github-host");
    nolm::testing::git_in(repo_, {"remote", "add", "hub", "https://ghe.test/acme/app.git"});
    start_server_at(*host_);
  }
  // Empty until SetUp fills it, then kept for the whole test so that its pull requests can be
  // changed while the server runs.
  std::optional<nolm::testing::FakeGithub> host_;
};

// A task's open pull request, read through the real gh, becomes a card in
// the calling session's chat.
TEST_F(CliMergeCard, TheCardOfATasksOpenPullRequestGoesInTheCallersChat) {
  const std::string chat = idle_session("Chat");
  // Done before the task starts: it runs in this checkout without a worktree, so feat/card is the
  // task's branch.
  nolm::testing::git_in(repo_, {"checkout", "-q", "-b", "feat/card"});
  const std::string task =
      started({"--no-worktree", "--project", repo_.string(), "--title", "Card task", "go"},
              "Started \"Card task\"");
  ASSERT_TRUE(eventually([&] { return idle(task); })) << server_->stderr_text();
  // The open one of the branch's pull requests, whatever else is there.
  auto pr = [](int number, const std::string& state, const std::string& head) {
    // number % 9 + 1 keeps the day to one digit from 1 to 9. Numbers 3 and 12 both give day 4 and
    // 14 gives day 6, so the creation date does not favour number 12.
    return json{{"number", number},
                {"state", state},
                {"headRefName", head},
                {"title", "PR " + std::to_string(number)},
                {"createdAt", "2026-01-0" + std::to_string(number % 9 + 1) + "T00:00:00Z"}};
  };
  json state = host_->state();
  // Only number 12 is both open and on feat/card: 3 has the right branch but is merged, 14 is open
  // on another branch.
  state["repos"]["acme/app"] = {
      {"prs", json::array({pr(3, "MERGED", "feat/card"), pr(12, "OPEN", "feat/card"),
                           pr(14, "OPEN", "other")})}};
  host_->set_state(state);

  // The quoted title is the session's, "Card task", not the pull request's own "PR 12".
  confirms({"session", "merge-card", task},
           "Posted a merge card for #12 \"Card task\": https://ghe.test/acme/app/pull/12\n", chat);
  // Reads the log of the calling chat, not the task's, since that is where the card belongs.
  const std::string log = nolm::testing::read_file(home_ / "sessions" / (chat + ".jsonl"));
  EXPECT_NE(log.find("https://ghe.test/acme/app/pull/12"), std::string::npos) << log;
  EXPECT_NE(log.find("feat/card"), std::string::npos) << log;
  for (const std::string& c : host_->connects()) EXPECT_EQ(c, "ghe.test:443");

  // A branch with no open pull request has no card.
  state["repos"]["acme/app"]["prs"] = json::array({pr(3, "MERGED", "feat/card")});
  host_->set_state(state);
  refused({"session", "merge-card", task}, "no open pull request on feat/card; open one first",
          chat);
}

TEST_F(CliManage, SessionModelReportsAndSwitches) {
  const std::string id = idle_session("Model");
  NolmRun asked = nolm({"session", "model", id});
  ASSERT_EQ(asked.status, 0) << asked.err << server_->stderr_text();
  EXPECT_EQ(asked.out, "");
  // Only the two ends of the line are checked, as the session was started without naming a model.
  EXPECT_TRUE(asked.err.starts_with("\"Model\" runs on ")) << asked.err;
  EXPECT_TRUE(asked.err.ends_with(".\n")) << asked.err;
  // Asking changed nothing: the same line again.
  EXPECT_EQ(nolm({"session", "model", id}).err, asked.err);

  NolmRun effort = nolm({"session", "model", id, "opus", "--effort", "high"});
  ASSERT_EQ(effort.status, 0) << effort.err;
  EXPECT_EQ(effort.out, "");
  EXPECT_TRUE(effort.err.starts_with("\"Model\" ")) << effort.err;
  // Either ending is accepted: the switch may be announced for the next turn or as already in
  // force.
  EXPECT_TRUE(effort.err.ends_with(" at high effort from its next turn.\n") ||
              effort.err.ends_with(" at high effort.\n"))
      << effort.err;
  // The same switch again is already in place.
  NolmRun again = nolm({"session", "model", id, "--effort", "high"});
  // Leaving out the model keeps the current one, so high effort alone asks for no change. That
  // counts as success, with a line of its own.
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_TRUE(again.err.starts_with("\"Model\" is already set to ")) << again.err;
  EXPECT_TRUE(again.err.ends_with(" at high effort.\n")) << again.err;
  NolmRun now = nolm({"session", "model", id});
  // No turn has run since the switch, yet the report already shows the new effort.
  EXPECT_TRUE(now.err.starts_with("\"Model\" runs on ")) << now.err;
  EXPECT_TRUE(now.err.ends_with(" at high effort.\n")) << now.err;

  NolmRun bad_effort = nolm({"session", "model", id, "--effort", "bogus"});
  EXPECT_EQ(bad_effort.status, 1);
  EXPECT_EQ(bad_effort.out, "");
  EXPECT_TRUE(bad_effort.err.starts_with("nolm: ")) << bad_effort.err;
  refused({"session", "model", "no-such-session"}, "no session no-such-session");
}

TEST_F(CliManage, IssueLinksTagTheCallingOrTheNamedSession) {
  const std::string id = idle_session("Tagged");
  // With no --session the issue goes on the calling session. The lower-case nol-53 is printed back
  // as NOL-53. The resulting list goes to standard output, so confirms does not fit here.
  NolmRun linked = nolm({"issue", "link", "nol-53"}, id);
  ASSERT_EQ(linked.status, 0) << linked.err << server_->stderr_text();
  EXPECT_EQ(linked.err, "");
  EXPECT_TRUE(linked.out.starts_with("NOL-53: ")) << linked.out;
  NolmRun named = nolm({"issue", "link", "--session", id, "owner/repo#12", "--title", "Fix it",
                        "--url", "https://github.com/owner/repo/issues/12"});
  ASSERT_EQ(named.status, 0) << named.err;
  EXPECT_NE(named.out.find("owner/repo#12: Fix it  https://github.com/owner/repo/issues/12\n"),
            std::string::npos)
      << named.out;
  // The second link adds to the list: the first issue stays, and stays first.
  EXPECT_TRUE(named.out.starts_with("NOL-53: ")) << named.out;

  // Here the session is a positional argument before the issue, while the run below names it with
  // --session; both forms must work.
  NolmRun left = nolm({"issue", "unlink", id, "NOL-53"});
  ASSERT_EQ(left.status, 0) << left.err;
  EXPECT_EQ(left.out, "owner/repo#12: Fix it  https://github.com/owner/repo/issues/12\n");
  NolmRun none = nolm({"issue", "unlink", "--session", id, "owner/repo#12"});
  ASSERT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "No issues on this session.\n");
  refused({"issue", "link", "NOL-1"},
          "no session named, and NOLM_SESSION_ID is not set: name the session, as printed by "
          "`nolm session ls`");
}

TEST_F(CliManage, DraftsSavedListedStartedAndRemoved) {
  NolmRun saved = nolm({"draft", "new", "  Park the parser work\nwith its notes"});
  ASSERT_EQ(saved.status, 0) << saved.err << server_->stderr_text();
  // If there is no newline, find returns npos and substr takes the whole output; the comparison
  // with id plus a newline then fails, so a missing line end is caught.
  const std::string id = saved.out.substr(0, saved.out.find('\n'));
  EXPECT_EQ(saved.out, id + "\n") << "only the id on standard output";
  EXPECT_TRUE(
      saved.err.starts_with("Saved a draft. It shows in the user's sidebar until started.\n"))
      << saved.err;
  NolmRun rows = nolm({"draft", "ls"});
  EXPECT_EQ(rows.status, 0) << rows.err;
  EXPECT_TRUE(rows.out.starts_with(id + "  claude_code  ")) << rows.out;
  EXPECT_TRUE(rows.out.ends_with("  Park the parser work\n")) << rows.out;
  // No mark means that a draft saved without options will get a worktree, which the start further
  // down confirms.
  EXPECT_EQ(rows.out.find("[checkout]"), std::string::npos) << rows.out;
  NolmRun here = nolm({"draft", "ls", "--project", repo_.string()});
  EXPECT_EQ(here.out, rows.out);
  NolmRun elsewhere = nolm({"draft", "ls", "--project", plain_.string()});
  EXPECT_EQ(elsewhere.out, "");
  EXPECT_EQ(elsewhere.err, "No drafts in that project.\n");

  confirms({"draft", "rm", id}, "Removed \"Park the parser work\".\n");
  // Removing it twice is refused by id, which shows that the first removal took effect.
  refused({"draft", "rm", id}, "no draft " + id);

  // Started from a session: its child, in a worktree of its own.
  const std::string parent = idle_session("Parent");
  NolmRun second = nolm({"draft", "new", "Tidy the docs"});
  ASSERT_EQ(second.status, 0) << second.err;
  const std::string second_id = second.out.substr(0, second.out.find('\n'));
  NolmRun started = nolm({"draft", "start", second_id}, parent);
  ASSERT_EQ(started.status, 0) << started.err << server_->stderr_text();
  const std::string child = started.out.substr(0, started.out.find('\n'));
  EXPECT_EQ(started.out, child + "\n");
  EXPECT_TRUE(started.err.starts_with("Started \"")) << started.err;
  EXPECT_NE(started.err.find("\" in worktree "), std::string::npos) << started.err;
  // Exactly one newline, so the line that names the worktree is all that is printed.
  EXPECT_EQ(std::count(started.err.begin(), started.err.end(), '\n'), 1) << started.err;
  auto entry = find(child);
  ASSERT_TRUE(entry);
  EXPECT_EQ((*entry)["parentSessionId"], parent);
  // Starting a draft uses it up: it leaves the listing without a separate removal.
  NolmRun gone = nolm({"draft", "ls"});
  EXPECT_EQ(gone.out, "");
  EXPECT_EQ(gone.err, "No drafts.\n");
}

TEST_F(CliManage, ADraftWhoseBaseNoLongerResolvesStaysListed) {
  nolm::testing::git_in(repo_, {"branch", "parked"});
  NolmRun saved = nolm({"draft", "new", "--base", "parked", "Finish the parked work"});
  ASSERT_EQ(saved.status, 0) << saved.err << server_->stderr_text();
  const std::string id = saved.out.substr(0, saved.out.find('\n'));
  // The branch exists when the draft is saved and is gone when it is started, so the failure can
  // only show up at the start.
  nolm::testing::git_in(repo_, {"branch", "-D", "parked"});
  NolmRun started = nolm({"draft", "start", id});
  EXPECT_EQ(started.status, 1) << started.err;
  EXPECT_EQ(started.out, "");
  EXPECT_TRUE(started.err.starts_with("nolm: ")) << started.err;
  EXPECT_NE(started.err.find("parked"), std::string::npos) << started.err;
  NolmRun rows = nolm({"draft", "ls"});
  // The failed start must not consume the draft, or its prompt would be lost; the row still begins
  // with the same id.
  EXPECT_TRUE(rows.out.starts_with(id + "  ")) << rows.out << rows.err;
}

}  // namespace
}  // namespace nolm::server
