// A session driven end to end over the WebSocket link of the real nolm-serve,
// by an independent Python client, with the fake Claude Code on PATH and a
// real repository: projects and files, a new session and its reads, a
// message queued behind a running turn and taken back, marking read and
// deleting, with the live state following.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "support/eventually.h"
#include "support/git_repo.h"
#include "support/no_agents.h"
#include "support/server_process.h"
#include "support/source_paths.h"
#include "support/temp_dir.h"
#include "support/ws_plan.h"

namespace nolm::server {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using nolm::testing::environment_with;
using nolm::testing::eventually;
using nolm::testing::Program;
using nolm::testing::slurp;
using nolm::testing::start_program;
using nolm::testing::TempDir;

class SessionCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    nolm::testing::init_repo(repo_);
    nolm::testing::commit_file(repo_, "notes.txt", "first line\n");
    // The fake Claude Code first; the fake grok and fx behind it; no agent
    // nor gh of this machine's.
    auto env = nolm::testing::no_agents_env(scratch_ / "no-agents", scratch_.path(),
                                            std::string(NOLM_SOURCE_DIR) +
                                                "/tests/peers/fake_claude:" + NOLM_SOURCE_DIR +
                                                "/tests/peers/fake-agents");
    for (const char* dir : {"grok-home", "fx"}) fs::create_directories(scratch_ / dir);
    nolm::testing::write_file(scratch_ / "fx" / "models.json", R"({"ids":["grok-4.7"]})");
    env.insert({{"NOLM_HOME", home_.string()},
                {"HOME", scratch_.path().string()},
                {"FAKE_CLAUDE_STARTS", starts_.string()},
                {"GROK_HOME", (scratch_ / "grok-home").string()},
                {"FAKE_GROK_SCRIPT", grok_script_.string()},
                {"FAKE_GROK_LOG", grok_log_.string()},
                {"FAKE_FX_DIR", (scratch_ / "fx").string()}});
    server_.emplace(
        start_program("nolm-serve", {}, environment_with(env), scratch_ / "server.err"));
    ASSERT_TRUE(server_->wait_for_output("listening on")) << server_->stderr_text();
    port_ = *nolm::testing::announced_port(server_->stderr_text());
    token_ = slurp(home_ / "serve-token");
  }

  Json hello() const {
    return Json::array({Json::array({"send", Json({{"v", 1}, {"token", token_}}).dump()}),
                        Json::array({"recv", 2})});
  }
  // One link: the calls are sent together (they run at once) and answered
  // by id; frames are read until each is answered, then `wait` seconds more.
  std::map<int, Json> calls(const std::vector<std::pair<std::string, Json>>& commands,
                            double wait = 3) {
    Json plan = hello();
    int id = 0;
    for (const auto& [name, args] : commands) {
      plan.push_back(
          Json::array({"send", Json({{"id", ++id}, {"cmd", name}, {"args", args}}).dump()}));
    }
    plan.push_back(Json::array({"recv_answers", id, 120}));
    plan.push_back(Json::array({"recv_for", wait}));
    return run_plan(plan);
  }
  // The client's steps after the Hello and its two answers.
  std::map<int, Json> run_plan(Json plan) {
    std::map<int, Json> answers;
    events_.clear();
    for (const Json& frame : nolm::testing::text_frames(
             nolm::testing::run_ws_plan(port_, plan, scratch_ / "plan.json"))) {
      if (frame.contains("id")) {
        answers[frame["id"].get<int>()] = frame;
      } else {
        events_.push_back(frame);
      }
    }
    return answers;
  }
  Json one(const std::string& name, const Json& args, double wait = 1) {
    auto answers = calls({{name, args}}, wait);
    EXPECT_TRUE(answers.contains(1)) << name << "\n" << server_->stderr_text();
    return answers[1];
  }

  TempDir scratch_;
  fs::path home_ = scratch_ / "home";
  fs::path repo_ = scratch_ / "repo";
  fs::path starts_ = scratch_ / "claude-starts";
  fs::path grok_script_ = scratch_ / "grok-script.json";
  fs::path grok_log_ = scratch_ / "grok.log";
  std::optional<Program> server_;
  std::uint16_t port_ = 0;
  std::string token_;
  std::vector<Json> events_;
};

Json send_args(const std::string& id, const std::string& prompt, const std::string& cwd,
               bool fresh) {
  return {{"sessionId", id},
          {"prompt", prompt},
          {"attachmentPaths", Json::array()},
          {"harness", "claude_code"},
          {"model", "sonnet"},
          {"permissionMode", "manual"},
          {"cwd", cwd},
          {"useWorktree", false},
          {"isNewSession", fresh},
          {"fast", false}};
}

TEST_F(SessionCommands, AnInterfaceClientDrivesASessionEndToEnd) {
  std::string repo = fs::canonical(repo_).string();
  auto looks = calls({{"add_project", {{"path", repo}}},
                      {"work_status", {{"cwd", repo}}},
                      {"list_branches", {{"cwd", repo}}},
                      {"head_tree", {{"cwd", repo}}}});
  ASSERT_EQ(looks.size(), 4u) << server_->stderr_text();
  for (auto& [id, frame] : looks) EXPECT_TRUE(frame.contains("ok")) << frame.dump();
  EXPECT_EQ(looks[1]["ok"][0]["path"], repo);
  EXPECT_EQ(looks[2]["ok"]["branch"], "main");
  EXPECT_EQ(looks[3]["ok"]["current"], "main");
  std::string tree = looks[4]["ok"];

  auto files = calls({{"list_projects", nullptr},
                      {"list_dir", {{"cwd", repo}, {"dir", ""}}},
                      {"read_file", {{"path", repo + "/notes.txt"}}},
                      {"search_files", {{"cwd", repo}, {"query", "note"}, {"limit", 5}}}});
  EXPECT_EQ(files[1]["ok"].size(), 1u);
  EXPECT_TRUE(files[2]["ok"].dump().find("notes.txt") != std::string::npos) << files[2].dump();
  EXPECT_TRUE(files[3].contains("ok")) << files[3].dump();
  EXPECT_TRUE(files[4].contains("ok")) << files[4].dump();

  // A new session: its snapshot, "session_created", and an edit of the tree
  // that changes_since then shows.
  Json sent = one("send_msg", send_args("s-e2e", "hello", repo, true), 3);
  ASSERT_TRUE(sent.contains("ok")) << sent.dump() << server_->stderr_text();
  EXPECT_EQ(sent["ok"]["snapshot"]["sessionId"], "s-e2e");
  EXPECT_EQ(sent["ok"]["queued"], nullptr);
  nolm::testing::write_file(repo_ / "notes.txt", "first line\nsecond line\n");
  Json changes = one("changes_since", {{"cwd", repo}, {"baseline", tree}});
  ASSERT_TRUE(changes.contains("ok")) << changes.dump();
  EXPECT_EQ(changes["ok"]["files"][0]["path"], "notes.txt");

  auto reads = calls({{"get_session_by_id", {{"sessionId", "s-e2e"}}},
                      {"get_session_by_id", {{"sessionId", "s-e2e"}, {"lite", true}}},
                      {"get_session_by_id", {{"sessionId", "s-e2e"}, {"bot", true}}},
                      {"get_session_by_id", {{"sessionId", "nobody"}}},
                      {"live_state", Json::object()}});
  for (int id = 1; id <= 3; ++id) {
    ASSERT_TRUE(reads[id].contains("ok")) << reads[id].dump();
    EXPECT_EQ(reads[id]["ok"]["sessionId"], "s-e2e");
    EXPECT_TRUE(reads[id]["ok"]["events"].is_array());
    EXPECT_TRUE(reads[id]["ok"].contains("olderBefore"));
  }
  EXPECT_EQ(reads[4]["ok"], nullptr);
  EXPECT_TRUE(reads[5]["ok"].contains("tasks")) << reads[5].dump();

  // A turn that never ends, then a message queued behind it and taken back.
  Json hang = one("send_msg", send_args("s-e2e", "hang", repo, false), 2);
  ASSERT_TRUE(hang.contains("ok")) << hang.dump();
  Json queued = one("send_msg", send_args("s-e2e", "later please", repo, false));
  ASSERT_TRUE(queued.contains("ok")) << queued.dump();
  EXPECT_EQ(queued["ok"]["snapshot"], nullptr);
  ASSERT_TRUE(queued["ok"]["queued"].is_object()) << queued.dump();
  Json live = one("live_state", nullptr);
  EXPECT_NE(live["ok"]["queued"].dump().find("s-e2e"), std::string::npos) << live.dump();
  Json taken = one("cancel_queued", {{"sessionId", "s-e2e"}});
  EXPECT_EQ(taken["ok"]["text"], "later please") << taken.dump();
  EXPECT_EQ(one("cancel_queued", {{"sessionId", "s-e2e"}})["ok"], nullptr);
  EXPECT_TRUE(one("interrupt_session", {{"sessionId", "s-e2e"}}, 2).contains("ok"));

  Json read = one("mark_session_read", {{"sessionId", "s-e2e"}, {"read", true}});
  EXPECT_TRUE(read.contains("ok")) << read.dump();
  EXPECT_TRUE(read["ok"].is_null() || read["ok"].is_string()) << read.dump();

  Json deleted = one("delete_session", {{"sessionId", "s-e2e"}});
  EXPECT_EQ(deleted["ok"], true) << deleted.dump();
  bool announced = false;
  for (const Json& e : events_)
    if (e.dump().find("session_deleted") != std::string::npos) announced = true;
  EXPECT_TRUE(announced);
  EXPECT_EQ(one("get_session_by_id", {{"sessionId", "s-e2e"}})["ok"], nullptr);
}

// A message whose turn cannot start on the agent answers that alone; the
// cause stays with the server.
TEST_F(SessionCommands, AMessageThatCannotReachTheAgentAnswersNotHanded) {
  std::string repo = fs::canonical(repo_).string();
  // A session's pictures are copied into its folder under "attachments": a
  // file in its place stops the copy.
  fs::create_directories(home_ / "attachments");
  nolm::testing::write_file(home_ / "attachments" / "s-unhanded", "");
  nolm::testing::write_file(scratch_ / "shot.png", "png");
  Json args = send_args("s-unhanded", "look", repo, true);
  args["attachmentPaths"] = Json::array({(scratch_ / "shot.png").string()});
  Json refused = one("send_msg", args, 1);
  EXPECT_EQ(refused["err"], "couldn't hand the prompt to the agent") << refused.dump();
}

Json worktree_args(const std::string& id, const std::string& cwd, const std::string& name) {
  Json args = send_args(id, "hello", cwd, true);
  args["useWorktree"] = true;
  args["worktreeName"] = name;
  return args;
}

// A new session's base may name another session: the worktree starts where
// that session's branch is. A base that names nothing fails; on a message to
// a session that exists already it is not looked at.
TEST_F(SessionCommands, ANewSessionStartsOnTheBranchOfTheSessionItsBaseNames) {
  std::string repo = fs::canonical(repo_).string();
  Json first = one("send_msg", worktree_args("s-base-a", repo, "wa"), 3);
  ASSERT_TRUE(first.contains("ok")) << first.dump() << server_->stderr_text();
  const fs::path a_tree = first["ok"]["snapshot"]["cwd"].get<std::string>();
  // Claude Code makes its worktree itself ("-w"); the fake does not.
  nolm::testing::git_in(
      repo_, {"worktree", "add", "-q", "-b", first["ok"]["snapshot"]["branch"].get<std::string>(),
              a_tree.string(), "main"});
  const std::string a_branch = nolm::testing::git_in(a_tree, {"symbolic-ref", "--short", "HEAD"});
  const std::string a_tip = nolm::testing::commit_file(a_tree, "only-in-a.txt", "a\n");
  const std::string main_tip = nolm::testing::git_in(repo_, {"rev-parse", "main"});
  ASSERT_NE(a_tip, main_tip);

  Json args = worktree_args("s-base-b", repo, "wb");
  args["baseRef"] = "s-base-a";
  Json second = one("send_msg", args, 3);
  ASSERT_TRUE(second.contains("ok")) << second.dump() << server_->stderr_text();
  const fs::path b_tree = second["ok"]["snapshot"]["cwd"].get<std::string>();
  EXPECT_NE(b_tree, a_tree);
  EXPECT_EQ(nolm::testing::git_in(b_tree, {"rev-parse", "HEAD"}), a_tip) << a_branch;
  EXPECT_TRUE(fs::exists(b_tree / "only-in-a.txt"));

  args = worktree_args("s-base-c", repo, "wc");
  args["baseRef"] = "no-such-thing";
  Json refused = one("send_msg", args, 1);
  ASSERT_TRUE(refused.contains("err")) << refused.dump();
  EXPECT_NE(refused["err"].dump().find("no-such-thing is neither a session id nor a branch, tag "
                                       "or commit in " +
                                       repo),
            std::string::npos)
      << refused.dump();

  Json again = send_args("s-base-a", "more", a_tree.string(), false);
  again["baseRef"] = "no-such-thing";
  Json sent = one("send_msg", again, 2);
  EXPECT_TRUE(sent.contains("ok")) << sent.dump();
}

// What the agent was given for a message: the fake Claude Code echoes it.
std::string agent_text_of(const Json& session) {
  for (const Json& e : session["events"]) {
    if (e["payload"]["type"] == "assistant_text") return e["payload"]["text"];
  }
  return "";
}

std::string local_text(std::time_t at, const char* format) {
  std::tm local{};
  ::localtime_r(&at, &local);
  char text[64];
  std::strftime(text, sizeof text, format, &local);
  return text;
}

// A message typed on a device tells the agent so; the time it was typed goes
// only to a bot, which may read it long after: the time of day for today,
// the date too for an earlier day.
TEST_F(SessionCommands, AMessagesStampCarriesItsTimeOnlyToABot) {
  std::string repo = fs::canonical(repo_).string();
  Json bot = one("create_bot", {{"name", "Stamp Bot"}}, 1);
  ASSERT_TRUE(bot.contains("ok")) << bot.dump() << server_->stderr_text();
  const std::string bot_folder = bot["ok"]["path"];
  const std::time_t now = std::time(nullptr);
  const std::time_t earlier = now - 3 * 24 * 3600;
  auto rfc3339 = [](std::time_t at) {
    std::tm utc{};
    ::gmtime_r(&at, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S.000Z", &utc);
    return std::string(text);
  };
  struct Case {
    std::string id;
    std::string cwd;
    std::optional<std::time_t> sent_at;
    bool device;
    std::string stamp;  // none: no stamp
  } cases[] = {
      {"s-stamp-none", repo, now, false, ""},
      {"s-stamp-plain", repo, now, true, "[sent from Linux app]"},
      {"s-stamp-today", bot_folder, now, true,
       "[sent from Linux app, " + local_text(now, "%H:%M") + "]"},
      {"s-stamp-earlier", bot_folder, earlier, true,
       "[sent from Linux app, " + local_text(earlier, "%b %-d %H:%M") + "]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    Json args = send_args(c.id, "hello", c.cwd, true);
    if (c.device) args["device"] = "linux";
    if (c.sent_at) args["sentAt"] = rfc3339(*c.sent_at);
    Json sent = one("send_msg", args, 2);
    ASSERT_TRUE(sent.contains("ok")) << sent.dump() << server_->stderr_text();
    std::string given;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (given.empty() && std::chrono::steady_clock::now() < deadline)
      given = agent_text_of(one("get_session_by_id", {{"sessionId", c.id}}, 0.2)["ok"]);
    ASSERT_FALSE(given.empty());
    if (c.stamp.empty()) {
      EXPECT_EQ(given.find("[sent from"), std::string::npos) << given;
    } else {
      EXPECT_TRUE(given.ends_with("\n\n" + c.stamp)) << given;
    }
  }
}

// Two marks at once of a session its turn left unread: one changes it, the
// other finds nothing to change, and one status event goes out.
TEST_F(SessionCommands, OfTwoReadMarksAtOnceOneChangesTheStatus) {
  std::string repo = fs::canonical(repo_).string();
  ASSERT_TRUE(one("send_msg", send_args("s-read", "hello", repo, true), 3).contains("ok"));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  Json status;
  while (std::chrono::steady_clock::now() < deadline) {
    status = one("session_index_item", {{"sessionId", "s-read"}}, 0.2)["ok"]["status"];
    if (status == "completed") break;
  }
  ASSERT_EQ(status, "completed");
  const Json mark = {{"sessionId", "s-read"}, {"read", true}};
  auto answers = calls({{"mark_session_read", mark}, {"mark_session_read", mark}}, 1);
  ASSERT_EQ(answers.size(), 2u);
  std::vector<Json> results{answers[1]["ok"], answers[2]["ok"]};
  std::sort(results.begin(), results.end());
  EXPECT_EQ(results, (std::vector<Json>{nullptr, "idle"})) << answers[1] << answers[2];
  int statuses = 0;
  for (const Json& e : events_)
    if (e.dump().find("session_status") != std::string::npos) ++statuses;
  EXPECT_EQ(statuses, 1);
}

// Deleting a session drops the tasks it has on other machines from
// "remote-tasks.json", and a session whose log is gone is still deleted and
// announced.
TEST_F(SessionCommands, DeletingASessionDropsItsRemoteTasksAndAGoneLogIsNoHindrance) {
  std::string repo = fs::canonical(repo_).string();
  ASSERT_TRUE(one("send_msg", send_args("s-del", "hello", repo, true), 3).contains("ok"));
  ASSERT_TRUE(one("send_msg", send_args("s-gone", "hello", repo, true), 3).contains("ok"));
  const Json other = {{"machine", "m1"}, {"child", "c2"}, {"parent", "s-keep"}};
  // A known machine, switched off: the reports poller forgets the tasks of a machine that is
  // not in the list, and one of its rounds between this write and the delete took both.
  nolm::testing::write_file(
      home_ / "servers.json",
      Json::array({{{"id", "m1"}, {"name", "One"}, {"url", "ws://127.0.0.1:9"}, {"off", true}}})
          .dump());
  nolm::testing::write_file(
      home_ / "remote-tasks.json",
      Json::array({{{"machine", "m1"}, {"child", "c1"}, {"parent", "s-del"}}, other}).dump());

  Json deleted = one("delete_session", {{"sessionId", "s-del"}});
  EXPECT_EQ(deleted["ok"], true) << deleted.dump();
  EXPECT_EQ(Json::parse(slurp(home_ / "remote-tasks.json")), Json::array({other}));

  fs::remove(home_ / "sessions" / "s-gone.jsonl");
  Json gone = one("delete_session", {{"sessionId", "s-gone"}});
  EXPECT_EQ(gone["ok"], true) << gone.dump() << server_->stderr_text();
  bool announced = false;
  for (const Json& e : events_)
    if (e.dump().find("session_deleted") != std::string::npos &&
        e.dump().find("s-gone") != std::string::npos)
      announced = true;
  EXPECT_TRUE(announced);
  EXPECT_EQ(one("get_session_by_id", {{"sessionId", "s-gone"}})["ok"], nullptr);
}

// Every text the fake Claude Code answered in a session, in order.
std::vector<std::string> agent_texts_of(const Json& session) {
  std::vector<std::string> out;
  for (const Json& e : session["events"]) {
    if (e["payload"]["type"] == "assistant_text") out.push_back(e["payload"]["text"]);
  }
  return out;
}

Json pr_args(const std::string& id, const std::string& cwd, const std::string& branch) {
  return {{"sessionId", id},
          {"prompt", "Look at the pull request.\n\nMore detail."},
          {"harness", "claude_code"},
          {"model", "sonnet"},
          {"permissionMode", "manual"},
          {"fast", false},
          {"cwd", cwd},
          {"prHead", {{"branch", branch}, {"repo", "acme/app"}}},
          {"prNumber", 7}};
}

// A pull request's task starts in a worktree of its branch, with a note of
// how to push placed after the prompt's first paragraph: on the branch
// itself, or detached at its tip while another worktree has the branch. Sent
// to a bot, it needs the bot's chat, becomes the chat's task and is told at
// the chat's next turn; the chat deleted, the task stays and loses its link.
TEST_F(SessionCommands, APullRequestsTaskStartsOnItsBranchAndABotsChatAdoptsIt) {
  std::string repo = fs::canonical(repo_).string();
  // The pull request's repository acme/app is the checkout's origin.
  const fs::path origin = scratch_ / "acme" / "app.git";
  fs::create_directories(origin);
  nolm::testing::git_in(origin, {"init", "-q", "--bare"});
  nolm::testing::git_in(repo_, {"remote", "add", "origin", origin.string()});
  nolm::testing::git_in(repo_, {"checkout", "-q", "-b", "feature"});
  const std::string feature_tip = nolm::testing::commit_file(repo_, "feature.txt", "f\n");
  nolm::testing::git_in(repo_, {"checkout", "-q", "main"});
  nolm::testing::git_in(repo_, {"branch", "busy"});
  const std::string busy_tip = nolm::testing::git_in(repo_, {"rev-parse", "busy"});
  nolm::testing::git_in(repo_, {"push", "-q", "origin", "main", "feature", "busy"});
  nolm::testing::git_in(repo_, {"branch", "-D", "feature"});
  nolm::testing::git_in(repo_,
                        {"worktree", "add", "-q", (scratch_ / "busy-tree").string(), "busy"});

  Json bot = one("create_bot", {{"name", "PR Bot"}}, 1);
  ASSERT_TRUE(bot.contains("ok")) << bot.dump() << server_->stderr_text();
  const std::string bot_id = bot["ok"]["id"];
  Json args = pr_args("s-pr-none", repo, "feature");
  args["bot"] = bot_id;
  EXPECT_EQ(one("start_pr_session", args)["err"],
            "PR Bot has no chat yet. Write to it once, then send it the pull request.");

  ASSERT_TRUE(
      one("send_msg", send_args("s-chat", "hello", bot["ok"]["path"], true), 3).contains("ok"));
  auto settled = [&](const std::string& id) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      if (one("session_index_item", {{"sessionId", id}}, 0.2)["ok"]["status"] == "completed")
        return true;
    }
    return false;
  };
  ASSERT_TRUE(settled("s-chat"));

  args = pr_args("s-pr-feature", repo, "feature");
  args["bot"] = bot_id;
  Json started = one("start_pr_session", args, 3);
  ASSERT_TRUE(started.contains("ok")) << started.dump() << server_->stderr_text();
  EXPECT_EQ(started["ok"]["parentSessionId"], "s-chat") << started.dump();
  Json busy = one("start_pr_session", pr_args("s-pr-busy", repo, "busy"), 3);
  ASSERT_TRUE(busy.contains("ok")) << busy.dump() << server_->stderr_text();
  EXPECT_TRUE(busy["ok"]["parentSessionId"].is_null()) << busy.dump();

  struct Case {
    std::string id;
    std::string tip;
    std::string head;  // what HEAD names in the task's tree
    std::string note;
  } cases[] = {
      {"s-pr-feature", feature_tip, "feature",
       "This tree is on feature, the pull request's own branch. Push to it to update the pull "
       "request; do not open another."},
      {"s-pr-busy", busy_tip, "HEAD",
       "Another task has busy checked out, so this tree is detached at its tip. Commit here and "
       "push with `git push origin HEAD:busy` to update the pull request; do not open another. "
       "If the push is refused, fetch and rebase onto origin/busy first."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    Json session;
    std::vector<std::string> given;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (given.empty() && std::chrono::steady_clock::now() < deadline) {
      session = one("get_session_by_id", {{"sessionId", c.id}}, 0.2)["ok"];
      given = agent_texts_of(session);
    }
    ASSERT_FALSE(given.empty()) << session.dump();
    EXPECT_EQ(given[0], "echo: Look at the pull request.\n\n" + c.note + "\n\nMore detail.");
    const fs::path tree = session["cwd"].get<std::string>();
    EXPECT_NE(tree, repo_);
    EXPECT_EQ(nolm::testing::git_in(tree, {"rev-parse", "HEAD"}), c.tip);
    EXPECT_EQ(nolm::testing::git_in(tree, {"rev-parse", "--abbrev-ref", "HEAD"}), c.head);
  }

  // The chat's next turn (the one the task's report starts) hears of it.
  std::vector<std::string> chat;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (chat.size() < 2 && std::chrono::steady_clock::now() < deadline)
    chat = agent_texts_of(one("get_session_by_id", {{"sessionId", "s-chat"}}, 0.2)["ok"]);
  ASSERT_GE(chat.size(), 2u) << Json(chat).dump(1);
  EXPECT_NE(chat[1].find("- Task \"PR #7\" (s-pr-feature): the user started it on PR #7 from "
                         "the pull requests page."),
            std::string::npos)
      << chat[1];
  EXPECT_EQ(chat[0].find("PR #7"), std::string::npos) << chat[0];

  // The chat goes; its task stays, without its link, and is announced.
  ASSERT_TRUE(settled("s-chat"));
  Json deleted = one("delete_session", {{"sessionId", "s-chat"}});
  EXPECT_EQ(deleted["ok"], true) << deleted.dump();
  bool announced = false;
  for (const Json& e : events_) {
    if (e.value("event", "") == "session_changed" && e["payload"]["sessionId"] == "s-pr-feature")
      announced = e["payload"].value("parentSessionId", Json()).is_null();
  }
  EXPECT_TRUE(announced) << Json(events_).dump();
  Json kept = one("session_index_item", {{"sessionId", "s-pr-feature"}});
  ASSERT_TRUE(kept["ok"].is_object()) << kept.dump();
  EXPECT_TRUE(kept["ok"].value("parentSessionId", Json()).is_null()) << kept.dump();
  EXPECT_EQ(one("session_index_item", {{"sessionId", "s-chat"}})["ok"], nullptr);
}

// The requests of one method the fake grok took.
std::vector<Json> grok_requests(const fs::path& log, const std::string& method) {
  std::vector<Json> out;
  std::istringstream in(slurp(log));
  for (std::string line; std::getline(in, line);) {
    Json value = Json::parse(line, nullptr, false);
    if (value.is_object() && value.value("method", "") == method) out.push_back(value);
  }
  return out;
}

// Stopping a task of a running grok kills it; only an id that grok's kill
// does not know as a task is then cancelled as a subagent. An agent without
// tasks to stop refuses.
TEST_F(SessionCommands, StoppingAGrokTaskKillsItAndCancelsASubagentOnlyWhenNoTaskHasTheId) {
  std::string repo = fs::canonical(repo_).string();
  struct Case {
    std::string id;
    Json kill_result;
    bool cancels;
  } cases[] = {
      {"s-grok-killed", {{"result", {{"outcome", "killed"}}}}, false},
      {"s-grok-not-found", {{"result", {{"outcome", "not_found"}}}}, true},
      {"s-grok-gone", {{"result", {{"outcome", "gone"}}}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    nolm::testing::write_file(grok_script_, Json({{"task_kill", c.kill_result}}).dump());
    fs::remove(grok_log_);
    Json args = send_args(c.id, "hello", repo, true);
    args["harness"] = "grok";
    args["model"] = "grok-fake";
    Json sent = one("send_msg", args, 2);
    ASSERT_TRUE(sent.contains("ok")) << sent.dump() << server_->stderr_text();
    Json stopped = one("stop_task", {{"sessionId", c.id}, {"taskId", "task-9"}});
    EXPECT_EQ(stopped, Json({{"id", 1}, {"ok", nullptr}})) << server_->stderr_text();
    auto kills = grok_requests(grok_log_, "_x.ai/task/kill");
    ASSERT_EQ(kills.size(), 1u) << slurp(grok_log_);
    EXPECT_EQ(kills[0]["params"]["taskId"], "task-9");
    auto cancels = grok_requests(grok_log_, "_x.ai/subagent/cancel");
    ASSERT_EQ(cancels.size(), c.cancels ? 1u : 0u) << slurp(grok_log_);
    if (c.cancels) {
      EXPECT_EQ(cancels[0]["params"], Json({{"subagentId", "task-9"}}));
    }
  }

  Json fx = send_args("s-fx", "hello", repo, true);
  fx["harness"] = "fx";
  fx["model"] = "grok-4.7";
  ASSERT_TRUE(one("send_msg", fx, 2).contains("ok")) << server_->stderr_text();
  EXPECT_EQ(one("stop_task", {{"sessionId", "s-fx"}, {"taskId", "task-9"}})["err"],
            "this control is not wired for this harness");
  EXPECT_EQ(one("stop_task", {{"sessionId", "nobody"}, {"taskId", "t"}})["err"],
            "no running session nobody");
}

// Grok's commands are what a running grok published for the folder; fx's
// are the skill folders', the first folder holding a name winning, each
// description cut at its first sentence.
TEST_F(SessionCommands, GrokListsWhatItPublishedAndFxItsSkillFolders) {
  std::string repo = fs::canonical(repo_).string();
  const Json listing = {{"cwd", repo}, {"harness", "grok"}};
  EXPECT_EQ(one("list_slash_commands", listing)["err"],
            "grok has not published its commands for this directory yet");
  nolm::testing::write_file(
      grok_script_, Json({{"commands", Json::array({{{"name", "review"},
                                                     {"description", "Review it. Then more."},
                                                     {"input", {{"hint", "<branch>"}}}}})}})
                        .dump());
  Json args = send_args("s-grok-commands", "hello", repo, true);
  args["harness"] = "grok";
  args["model"] = "grok-fake";
  ASSERT_TRUE(one("send_msg", args, 2).contains("ok")) << server_->stderr_text();
  Json listed;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!listed.contains("ok") && std::chrono::steady_clock::now() < deadline)
    listed = one("list_slash_commands", listing, 0.2);
  ASSERT_TRUE(listed.contains("ok")) << listed.dump();
  EXPECT_EQ(listed["ok"], Json::parse(R"([{"name":"review","description":"Review it.",)"
                                      R"("argumentHint":"<branch>","aliases":[]}])"));

  auto skill = [&](const std::string& folder, const std::string& name, const std::string& text) {
    fs::create_directories(repo_ / folder / name);
    nolm::testing::write_file(repo_ / folder / name / "SKILL.md",
                              "---\ndescription: " + text + "\n---\nDo it.\n");
  };
  skill(".fx/skills", "tidy", "Tidies code. Then more.");
  skill(".claude/skills", "tidy", "The other tidy.");
  skill(".claude/skills", "bump", "Uses version 4.5 now");
  Json fx = one("list_slash_commands", {{"cwd", repo}, {"harness", "fx"}});
  EXPECT_EQ(fx["ok"], Json::parse(R"([{"name":"tidy","description":"Tidies code.",)"
                                  R"("argumentHint":"","aliases":[]},)"
                                  R"({"name":"bump","description":"Uses version 4.5 now",)"
                                  R"("argumentHint":"","aliases":[]}])"))
      << fx.dump();
}

// The server's children that run the fake Claude Code.
std::vector<pid_t> fake_claudes_of(pid_t server) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = slurp(entry.path() / "stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    if (ppid != server || state == 'Z') continue;
    if (slurp(entry.path() / "cmdline").find("fake_claude") == std::string::npos) continue;
    found.push_back(std::stoi(name));
  }
  return found;
}

// A listing its client cancels ends its probe: the fake Claude Code never
// answers the initialize request, so only the cancel can end it before the
// probe's own 15 seconds.
TEST_F(SessionCommands, ACancelledSlashCommandListingLeavesNoProbe) {
  std::string repo = fs::canonical(repo_).string();
  Json plan = hello();
  plan.push_back(Json::array({"send", Json({{"id", 1},
                                            {"cmd", "list_slash_commands"},
                                            {"args", {{"cwd", repo}, {"harness", "claude_code"}}}})
                                          .dump()}));
  plan.push_back(Json::array({"wait_file", starts_.string(), 10}));
  plan.push_back(Json::array({"send", Json({{"cancel", 1}}).dump()}));
  plan.push_back(Json::array({"recv_for", 0.5}));
  auto answers = run_plan(plan);
  ASSERT_TRUE(fs::exists(starts_)) << server_->stderr_text();
  EXPECT_FALSE(answers.contains(1)) << answers[1].dump();
  eventually([&] { return fake_claudes_of(server_->pid()).empty(); }, std::chrono::seconds(10));
  EXPECT_TRUE(fake_claudes_of(server_->pid()).empty());
}

}  // namespace
}  // namespace nolm::server
