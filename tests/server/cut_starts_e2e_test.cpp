// The server killed by SIGKILL between making a thing and recording it (the
// crash server ends itself at the named moment), then the real nolm-serve
// started again: what the kill cut is undone or finished, so nothing is left
// that no record names (a worktree, its branch, a bot's folder) and no draft
// is lost.
#include <set>

#include "cli_server_fixture.h"

namespace nolm::server {
namespace {

using nolm::testing::git_in;
using nolm::testing::slurp;

class CutStarts : public CliServer {
 protected:
  std::set<std::string> worktree_folders() {
    std::set<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(repo_ / ".claude" / "worktrees", ec), end; !ec && it != end;
         it.increment(ec))
      names.insert(it->path().filename().string());
    return names;
  }
  std::set<std::string> worktree_branches() {
    std::set<std::string> names;
    std::istringstream lines(
        git_in(repo_, {"for-each-ref", "--format=%(refname:short)", "refs/heads/worktree-*"}));
    for (std::string line; std::getline(lines, line);) names.insert(line);
    return names;
  }
  // The folders in the bots folder, and the ones "bots.json" names.
  std::set<std::string> bot_folders() {
    std::set<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(home_ / "bots", ec), end; !ec && it != end; it.increment(ec))
      if (it->is_directory()) names.insert(it->path().filename().string());
    return names;
  }
  std::set<std::string> listed_bot_folders() {
    std::set<std::string> names;
    json list = json::parse(slurp(home_ / "bots.json"), nullptr, false);
    if (list.is_array())
      for (const json& bot : list) names.insert(fs::path(bot.value("path", "")).filename());
    return names;
  }
  json drafts_listed() {
    NolmRun run = nolm({"draft", "ls", "--json"});
    EXPECT_EQ(run.status, 0) << run.err;
    return json::parse(run.out, nullptr, false);
  }
  std::string session_events(const std::string& id) {
    return slurp(home_ / "sessions" / (id + ".jsonl"));
  }
};

// Cut after the worktree is made and before its session is recorded, the
// worktree and its branch go; cut just after, both stay with the session
// (the last case: the others start from a repository without worktrees).
TEST_F(CutStarts, AWorktreeNoSessionNamesIsRemovedWithItsBranch) {
  const std::string base = git_in(repo_, {"rev-parse", "HEAD"});
  struct Case {
    std::string point;
    bool kept;
  };
  for (const Case& c : {Case{"session worktree made", false}, Case{"session recorded", true}}) {
    SCOPED_TRACE(c.point);
    crash_at(c.point);
    NolmRun cut = nolm({"session", "new", "--base", base, "Work on the notes"});
    EXPECT_NE(cut.status, 0) << cut.out;
    // The kill left the worktree and its branch in the repository.
    const auto folders = worktree_folders();
    ASSERT_EQ(folders.size(), 1u);
    const std::string name = *folders.begin();
    EXPECT_EQ(worktree_branches(), (std::set<std::string>{"worktree-" + name}));

    restart_after_crash();
    std::set<std::string> sessions;
    for (const json& s : listed()) sessions.insert(s.value("worktreeName", ""));
    if (c.kept) {
      EXPECT_EQ(sessions, (std::set<std::string>{name}));
      EXPECT_EQ(worktree_folders(), folders);
      EXPECT_EQ(worktree_branches(), (std::set<std::string>{"worktree-" + name}));
    } else {
      EXPECT_TRUE(sessions.empty());
      EXPECT_TRUE(worktree_folders().empty());
      EXPECT_TRUE(worktree_branches().empty());
      EXPECT_EQ(git_in(repo_, {"worktree", "list", "--porcelain"}).find(name), std::string::npos);
    }
    // The title's note goes once the title the kill cut has been tried.
    EXPECT_TRUE(eventually([&] { return fs::is_empty(home_ / "unfinished"); }))
        << server_->stderr_text();
  }
}

TEST_F(CutStarts, ABotFolderNoListEntryNamesIsRemoved) {
  // The first bot is made already, so the one asked for is the one cut.
  fs::create_directories(home_ / "bots");
  nolm::testing::write_file(home_ / "bots" / ".nolm-bot-made", "");
  crash_at("bot folder made");
  EXPECT_NE(nolm({"bot", "new", "Scout"}).status, 0);
  ASSERT_EQ(bot_folders().size(), 1u);
  EXPECT_TRUE(listed_bot_folders().empty());

  restart_after_crash();
  EXPECT_TRUE(bot_folders().empty());
  ASSERT_EQ(nolm({"bot", "new", "Scout"}).status, 0);
  EXPECT_EQ(bot_folders(), listed_bot_folders());
  EXPECT_EQ(bot_folders().size(), 1u);
}

// A start cut before its session holds the prompt puts the draft back (and
// deletes a session made without it); one cut after removes the draft and
// keeps the session.
TEST_F(CutStarts, ADraftWhoseStartIsCutIsListedAgainUntilItsSessionHoldsThePrompt) {
  struct Case {
    std::string point;
    bool started;
  };
  for (const Case& c : {Case{"draft marked starting", false}, Case{"session recorded", false},
                        Case{"draft session started", true}}) {
    SCOPED_TRACE(c.point);
    NolmRun saved = nolm({"draft", "new", "Tidy the notes: " + c.point});
    ASSERT_EQ(saved.status, 0) << saved.err;
    const std::string id = saved.out.substr(0, saved.out.find('\n'));
    const json before = drafts_listed();
    ASSERT_EQ(before.size(), 1u);

    crash_at(c.point);
    EXPECT_NE(nolm({"draft", "start", id}).status, 0);
    // The kill left the draft marked in the file.
    json file = json::parse(slurp(home_ / "drafts.json"));
    ASSERT_EQ(file.size(), 1u);
    ASSERT_TRUE(file[0].contains("startingSession")) << file;
    const std::string session = file[0]["startingSession"];

    restart_after_crash();
    std::optional<json> made = find(session);
    if (c.started) {
      EXPECT_TRUE(drafts_listed().empty());
      ASSERT_TRUE(made.has_value());
      EXPECT_NE(session_events(session).find("Tidy the notes: " + c.point), std::string::npos);
    } else {
      EXPECT_EQ(drafts_listed(), before);
      EXPECT_FALSE(made.has_value());
      EXPECT_FALSE(fs::exists(home_ / "sessions" / (session + ".jsonl")));
      // Put back, it starts as any draft does.
      NolmRun again = nolm({"draft", "start", id});
      ASSERT_EQ(again.status, 0) << again.err << server_->stderr_text();
      EXPECT_TRUE(drafts_listed().empty());
    }
    EXPECT_FALSE(slurp(home_ / "drafts.json").contains("startingSession"));
  }
}

// A session cut before its title was made gets it at the next start; one
// cut after the title was made keeps it and asks the model no more.
TEST_F(CutStarts, ATitleTheKillCutIsMadeAtTheNextStartAndOnlyOnce) {
  const fs::path oneshot = scratch_ / "oneshot.json";
  const fs::path asked = scratch_ / "oneshot.jsonl";
  nolm::testing::write_file(oneshot, json{{"title", "Tidy The Notes"}}.dump());
  const std::map<std::string, std::optional<std::string>> env = {
      {"FAKE_ONESHOT", oneshot.string()}, {"FAKE_ONESHOT_LOG", asked.string()}};
  auto title_runs = [&] {
    std::istringstream lines(slurp(asked));
    size_t runs = 0;
    for (std::string line; std::getline(lines, line);)
      runs += line.find("\"claude-title\"") != std::string::npos;
    return runs;
  };
  for (const std::string point : {"session recorded", "title made"}) {
    SCOPED_TRACE(point);
    fs::remove(asked);
    std::set<std::string> before;
    for (const json& s : listed()) before.insert(s.value("sessionId", ""));
    crash_at(point, env);
    (void)nolm({"session", "new", "Work on the notes: " + point});
    restart_after_crash(env);
    std::string session;
    for (const json& s : listed())
      if (!before.contains(s.value("sessionId", ""))) session = s.value("sessionId", "");
    ASSERT_FALSE(session.empty()) << listed().dump();
    ASSERT_TRUE(eventually([&] {
      auto s = find(session);
      return s && (*s)["title"] == "Tidy The Notes" && fs::is_empty(home_ / "unfinished");
    })) << find(session)->dump()
        << server_->stderr_text();
    EXPECT_EQ(title_runs(), 1u);
  }
}

}  // namespace
}  // namespace nolm::server
