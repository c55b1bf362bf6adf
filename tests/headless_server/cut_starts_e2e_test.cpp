// The server killed by SIGKILL between making a thing and recording it (the
// crash server ends itself at the named moment), then the real nolm-serve
// started again: what the kill cut is undone or finished, so nothing is left
// that no record names (a worktree, its branch, a bot's folder) and no draft
// is lost.
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "cli_server_fixture.h"
#include "support/ws_plan.h"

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
  // `nolm machine add` of this server itself at `host`, its token piped in.
  NolmRun add_self(const std::string& name, const std::string& host) {
    const std::string port = slurp(home_ / "serve-port");
    NolmOptions options;
    options.env = {{"NOLM_HOME", home_.string()},
                   {"NOLM_ENDPOINT", std::nullopt},
                   {"NOLM_SESSION_ID", std::nullopt},
                   {"HOME", scratch_.path().string()}};
    options.cwd = repo_;
    options.input = slurp(home_ / "serve-token");
    return nolm::testing::run_nolm(
        {"machine", "add", name, "ws://" + host + ":" + port.substr(0, port.find_first_of("\r\n"))},
        options);
  }
  // The ids of the machines "servers.json" lists, and of the tokens stored.
  std::set<std::string> listed_machines() {
    std::set<std::string> ids;
    json list = json::parse(slurp(home_ / "servers.json"), nullptr, false);
    if (list.is_array())
      for (const json& m : list) ids.insert(m.value("id", ""));
    return ids;
  }
  std::set<std::string> machine_tokens() {
    std::set<std::string> ids;
    json stored = json::parse(slurp(home_ / "credentials.json"), nullptr, false);
    if (stored.is_object())
      for (const auto& [key, value] : stored.items())
        if (key.starts_with("server:")) ids.insert(key.substr(7));
    return ids;
  }
  std::string session_events(const std::string& id) {
    return slurp(home_ / "sessions" / (id + ".jsonl"));
  }
  // The payloads of the session's log, in order.
  std::vector<json> logged(const std::string& id) {
    std::vector<json> payloads;
    std::istringstream lines(session_events(id));
    for (std::string line; std::getline(lines, line);)
      payloads.push_back(json::parse(line, nullptr, false).value("payload", json()));
    return payloads;
  }
  // The calls sent together on one link; every frame until each is
  // answered or the server is gone.
  std::vector<json> link_calls(const std::vector<std::pair<std::string, json>>& commands) {
    auto port = nolm::testing::announced_port(server_->stderr_text());
    EXPECT_TRUE(port.has_value()) << server_->stderr_text();
    if (!port) return {};
    return nolm::testing::call_together(*port, slurp(home_ / "serve-token"), commands,
                                        scratch_ / "plan.json");
  }
  // A worktree session whose first turn is over.
  std::string idle_worktree_session() {
    const std::string base = git_in(repo_, {"rev-parse", "HEAD"});
    NolmRun made = nolm({"session", "new", "--base", base, "Work on the notes"});
    EXPECT_EQ(made.status, 0) << made.err;
    const std::string id = made.out.substr(0, made.out.find('\n'));
    EXPECT_TRUE(eventually([&] { return idle(id); })) << server_->stderr_text();
    EXPECT_EQ(worktree_folders().size(), 1u);
    return id;
  }
  std::set<std::string> files_in(const fs::path& folder) {
    std::set<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
      names.insert(it->path().filename().string());
    return names;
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

// A bot whose making was cut after it was listed gets the first commit of
// its history at the next start, as one made whole does.
TEST_F(CutStarts, ABotListedBeforeItsHistoryStartedGetsItsFirstCommit) {
  fs::create_directories(home_ / "bots");
  nolm::testing::write_file(home_ / "bots" / ".nolm-bot-made", "");
  crash_at("bot listed");
  EXPECT_NE(nolm({"bot", "new", "Scout"}).status, 0);
  const auto folders = listed_bot_folders();
  ASSERT_EQ(folders.size(), 1u);
  const fs::path folder = home_ / "bots" / *folders.begin();
  EXPECT_FALSE(fs::exists(folder / ".git"));

  restart_after_crash();
  EXPECT_EQ(git_in(folder, {"log", "--format=%s|%an"}), "Start history|Scout");
  EXPECT_EQ(git_in(folder, {"status", "--porcelain"}), "");
  EXPECT_TRUE(fs::is_empty(home_ / "unfinished"));
}

// A removal cut after the bot's record went is finished at the next start:
// its folder and library entry go, another bot's stay.
TEST_F(CutStarts, ABotRemovalCutAfterItsRecordWentIsFinished) {
  fs::create_directories(home_ / "bots");
  nolm::testing::write_file(home_ / "bots" / ".nolm-bot-made", "");
  ASSERT_EQ(nolm({"bot", "new", "Keep"}).status, 0);
  ASSERT_EQ(nolm({"bot", "new", "Scout"}).status, 0);
  json list = json::parse(slurp(home_ / "bots.json"));
  ASSERT_EQ(list.size(), 2u);
  std::map<std::string, std::string> ids;
  for (const json& bot : list) ids[bot["name"]] = bot["id"];
  const json library = {{ids["Keep"], {{"pinned", {"doc:keep.md"}}}},
                        {ids["Scout"], {{"pinned", {"doc:scout.md"}}}}};
  nolm::testing::write_file(home_ / "library.json", library.dump());
  const auto before = bot_folders();
  ASSERT_EQ(before.size(), 2u);

  crash_at("bot unlisted");
  EXPECT_NE(nolm({"bot", "rm", "Scout"}).status, 0);
  EXPECT_EQ(bot_folders(), before);
  ASSERT_EQ(listed_bot_folders().size(), 1u);

  restart_after_crash();
  EXPECT_EQ(bot_folders(), listed_bot_folders());
  const json stored = json::parse(slurp(home_ / "library.json"));
  EXPECT_FALSE(stored.contains(ids["Scout"])) << stored;
  ASSERT_TRUE(stored.contains(ids["Keep"])) << stored;
  EXPECT_EQ(stored[ids["Keep"]]["pinned"], json({"doc:keep.md"}));
  EXPECT_TRUE(fs::is_empty(home_ / "unfinished"));
}

// A lesson committed in a bot's folder whose "learned" event a crash cut is
// recorded in its chat at the next start, once.
TEST_F(CutStarts, ALessonCommittedBeforeItsCardIsRecordedAtTheNextStart) {
  fs::create_directories(home_ / "bots");
  nolm::testing::write_file(home_ / "bots" / ".nolm-bot-made", "");
  ASSERT_EQ(nolm({"bot", "new", "Scout"}).status, 0);
  const auto folders = listed_bot_folders();
  ASSERT_EQ(folders.size(), 1u);
  const fs::path folder = home_ / "bots" / *folders.begin();
  const std::string before = git_in(folder, {"rev-parse", "HEAD"});

  crash_at("lesson committed");
  (void)nolm({"bot", "send", "Scout", "run echo '- Always run the tests first.' >> AGENTS.md"});
  restart_after_crash();
  const std::string lesson = git_in(folder, {"rev-parse", "HEAD"});
  ASSERT_NE(lesson, before);
  EXPECT_EQ(git_in(folder, {"rev-parse", "HEAD^"}), before);

  auto learned = [&] {
    std::vector<json> found;
    for (const auto& entry : fs::directory_iterator(home_ / "sessions")) {
      std::istringstream lines(slurp(entry.path()));
      for (std::string line; std::getline(lines, line);) {
        json event = json::parse(line, nullptr, false);
        if (event.is_object() && event.contains("payload") &&
            event["payload"].value("type", "") == "learned")
          found.push_back(event["payload"]);
      }
    }
    return found;
  };
  std::vector<json> cards = learned();
  ASSERT_EQ(cards.size(), 1u) << server_->stderr_text();
  EXPECT_EQ(cards[0]["commit"], lesson);
  ASSERT_EQ(cards[0]["files"].size(), 1u);
  EXPECT_EQ(cards[0]["files"][0]["path"], "AGENTS.md");
  EXPECT_EQ(cards[0]["files"][0]["summary"], "Always run the tests first.");
  EXPECT_TRUE(fs::is_empty(home_ / "unfinished"));

  // Told once: the next start adds nothing.
  server_->stop();
  server_.reset();
  wait_lock_free();
  start_server(std::string(NOLM_SOURCE_DIR) + "/tests/peers/fake_claude", {}, "again.err");
  EXPECT_EQ(learned().size(), 1u);
}

// A machine's token goes with the machine: an add cut before its entry is
// listed and a removal cut before its token went leave a token that the
// next start drops; the listed machine keeps its own, and other keys stay.
TEST_F(CutStarts, AMachineTokenOutlivesNoListEntry) {
  // A connected Linear: its key and its account.
  nolm::testing::write_file(home_ / "credentials.json", json{{"linear", "lin-key"}}.dump());
  nolm::testing::write_file(
      home_ / "settings.json",
      json{{"linearAccount",
            {{"tracker", "linear"}, {"userId", "u1"}, {"userName", "Ann"}, {"orgName", "Nolm"}}}}
          .dump());
  NolmRun kept = add_self("kept", "127.0.0.1");
  ASSERT_EQ(kept.status, 0) << kept.err;
  const std::set<std::string> listed = listed_machines();
  ASSERT_EQ(listed.size(), 1u);

  crash_at("machine token stored");
  EXPECT_NE(add_self("cut", "localhost").status, 0);
  EXPECT_EQ(listed_machines(), listed);
  EXPECT_EQ(machine_tokens().size(), 2u);
  restart_after_crash();
  EXPECT_EQ(machine_tokens(), listed);

  NolmRun second = add_self("gone", "localhost");
  ASSERT_EQ(second.status, 0) << second.err;
  crash_at("machine unlisted");
  EXPECT_NE(nolm({"machine", "rm", "gone"}).status, 0);
  EXPECT_EQ(listed_machines(), listed);
  EXPECT_EQ(machine_tokens().size(), 2u);
  restart_after_crash();
  EXPECT_EQ(machine_tokens(), listed);
  EXPECT_EQ(json::parse(slurp(home_ / "credentials.json")).value("linear", ""), "lin-key");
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

// A delete cut once its entry is gone leaves the log, the worktree with its
// branch and the session's files; the next start removes them.
TEST_F(CutStarts, ADeleteCutOnceItsEntryIsGoneIsFinishedAtTheStart) {
  const std::string id = idle_worktree_session();
  const fs::path log = home_ / "sessions" / (id + ".jsonl");
  nolm::testing::write_file(home_ / "attachments" / id / "picture.png", "png");

  crash_at("session entry dropped");
  link_calls({{"delete_session", {{"sessionId", id}}}});
  EXPECT_TRUE(fs::exists(log));
  EXPECT_EQ(worktree_folders().size(), 1u);

  restart_after_crash();
  EXPECT_FALSE(find(id).has_value());
  EXPECT_FALSE(fs::exists(log));
  EXPECT_TRUE(worktree_folders().empty());
  EXPECT_TRUE(worktree_branches().empty());
  EXPECT_FALSE(fs::exists(home_ / "attachments" / id));
  // A new session's title is made in the background; its note goes then.
  EXPECT_TRUE(eventually([&] { return fs::is_empty(home_ / "unfinished"); }))
      << server_->stderr_text();
}

// A log that cannot be deleted is told of, yet the session goes from the
// interfaces and its clean-up runs; the next start deletes the log.
TEST_F(CutStarts, ADeleteWhoseLogStaysEndsTheSessionAndTheNextStartDeletesTheLog) {
  const std::string id = idle_worktree_session();
  const fs::path log = home_ / "sessions" / (id + ".jsonl");
  // Its agent ended first, so nothing writes the log again; a folder with
  // something in it stands for a log that will not go.
  NolmRun stopped = nolm({"session", "stop", id});
  ASSERT_EQ(stopped.status, 0) << stopped.err;
  fs::remove(log);
  fs::create_directories(log);
  nolm::testing::write_file(log / "held", "");

  const auto frames = link_calls({{"delete_session", {{"sessionId", id}}}});
  bool announced = false;
  std::optional<json> answer;
  for (const json& frame : frames) {
    if (frame.value("event", "") == "session_deleted" && frame["payload"]["sessionId"] == id)
      announced = true;
    if (frame.contains("id")) answer = frame;
  }
  ASSERT_TRUE(answer.has_value()) << server_->stderr_text();
  EXPECT_TRUE(answer->value("err", "").starts_with("failed to delete session log: ")) << *answer;
  EXPECT_TRUE(announced);
  EXPECT_FALSE(find(id).has_value());
  EXPECT_TRUE(eventually([&] { return worktree_folders().empty() && worktree_branches().empty(); }))
      << server_->stderr_text();
  EXPECT_FALSE(fs::is_empty(home_ / "unfinished"));

  server_->stop();
  server_.reset();
  fs::remove_all(log);
  nolm::testing::write_file(log, "");
  start_server(std::string(NOLM_SOURCE_DIR) + "/tests/peers/fake_claude", {}, "again.err");
  EXPECT_FALSE(fs::exists(log));
  // A new session's title is made in the background; its note goes then.
  EXPECT_TRUE(eventually([&] { return fs::is_empty(home_ / "unfinished"); }))
      << server_->stderr_text();
}

// Two sessions started at once, the server killed once one of them is in
// the index and before its log holds the prompt: after the next start each
// session listed holds its own prompt, its turn ended as cut.
TEST_F(CutStarts, SessionsCutBeforeTheirFirstLogLineHoldTheirPromptAfterTheStart) {
  const std::vector<std::string> prompts{"Sort the first shelf", "Sort the second shelf"};
  crash_at("session recorded");
  std::vector<std::thread> starts;
  for (const auto& prompt : prompts)
    starts.emplace_back([this, prompt] { nolm({"session", "new", prompt}); });
  for (auto& start : starts) start.join();

  restart_after_crash();
  const json sessions = listed();
  ASSERT_FALSE(sessions.empty());
  std::set<std::string> held;
  for (const json& session : sessions) {
    const auto payloads = logged(session["sessionId"]);
    std::vector<std::string> said;
    for (const json& p : payloads)
      if (p.value("type", "") == "user_message") said.push_back(p.value("text", ""));
    ASSERT_EQ(said.size(), 1u) << session;
    held.insert(said[0]);
    EXPECT_NE(std::ranges::find(prompts, said[0]), prompts.end()) << said[0];
    EXPECT_EQ(payloads.back().value("type", ""), "turn_completed") << session;
  }
  EXPECT_EQ(held.size(), sessions.size());
  // A new session's title is made in the background; its note goes then.
  EXPECT_TRUE(eventually([&] { return fs::is_empty(home_ / "unfinished"); }))
      << server_->stderr_text();
}

// A picture copied for a message whose log line the kill cut goes at the
// next start; the copies its log names stay.
TEST_F(CutStarts, APictureCopyNoLogNamesIsRemovedAtTheStart) {
  const fs::path picture = scratch_ / "shot.png";
  nolm::testing::write_file(picture, "a picture");
  NolmRun made = nolm({"session", "new", "--no-worktree", "Look at the shelf"});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string id = made.out.substr(0, made.out.find('\n'));
  ASSERT_TRUE(eventually([&] { return idle(id); })) << server_->stderr_text();
  const json send = {{"sessionId", id},
                     {"prompt", "And this one"},
                     {"attachmentPaths", json::array({picture.string()})},
                     {"harness", "claude_code"},
                     {"model", "sonnet"},
                     {"permissionMode", "manual"},
                     {"cwd", repo_.string()},
                     {"useWorktree", false},
                     {"isNewSession", false},
                     {"fast", false}};
  const auto sent = link_calls({{"send_msg", send}});
  ASSERT_FALSE(sent.empty());
  ASSERT_TRUE(eventually([&] {
    return session_events(id).find("And this one") != std::string::npos;
  })) << sent.back()
      << server_->stderr_text();
  ASSERT_TRUE(eventually([&] { return idle(id); })) << server_->stderr_text();
  const auto kept = files_in(home_ / "attachments" / id);
  ASSERT_EQ(kept.size(), 1u) << session_events(id);

  crash_at("attachment copied");
  link_calls({{"send_msg", send}});
  ASSERT_EQ(files_in(home_ / "attachments" / id).size(), 2u);

  restart_after_crash();
  EXPECT_EQ(files_in(home_ / "attachments" / id), kept);
  EXPECT_NE(session_events(id).find(*kept.begin()), std::string::npos);
  // A new session's title is made in the background; its note goes then.
  EXPECT_TRUE(eventually([&] { return fs::is_empty(home_ / "unfinished"); }))
      << server_->stderr_text();
}

}  // namespace
}  // namespace nolm::server
