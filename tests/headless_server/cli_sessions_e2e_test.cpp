// The nolm client against the real nolm-serve over "nolm.sock": sessions
// started in a real repository with a bare origin (in a worktree and
// without one), listed as rows and as JSON, messaged idle and mid-turn, and
// a child made by a session's own agent through NOLM_SESSION_ID — all with
// the fake Claude Code on the server's PATH.
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <thread>

#include "cli_server_fixture.h"
#include "codex/codex_peer.h"
#include "support/fake_model_api.h"
#include "support/source_paths.h"

namespace nolm::server {
namespace {

class CliEndToEnd : public CliServer {};

TEST_F(CliEndToEnd, StartsListsAndMessagesSessionsThroughTheRealServer) {
  NolmRun none = nolm({"session", "ls"});
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "No sessions.\n");
  EXPECT_EQ(listed(), json::array());

  const std::string long_title = "Tidy the notes and then the rest of the house, room by room";
  const std::string tree =
      started({"Tidy the notes", "--title", long_title, "--project", repo_.string()},
              "Started \"" + long_title + "\" in worktree ");
  // A folder that is no repository, typed with "~": no branch.
  const std::string bare =
      started({"hello", "--no-worktree", "--title", "Plain", "--project", "~/plain/"},
              "Started \"Plain\" in " + plain_.string() + ", no worktree\n");

  ASSERT_TRUE(eventually([&] { return idle(tree) && idle(bare); }))
      << listed().dump(1) << server_->stderr_text();
  // From inside the repository only its own sessions; --all lists both.
  NolmRun raw = nolm({"session", "ls", "--json"});
  EXPECT_TRUE(raw.out.starts_with("[\n  {\n")) << "one pretty array: " << raw.out;
  json here = json::parse(raw.out);
  ASSERT_EQ(here.size(), 1u) << here.dump();
  EXPECT_EQ(here[0]["sessionId"], tree);
  json all = listed();
  ASSERT_EQ(all.size(), 2u) << all.dump();
  for (const json& s : all) {
    EXPECT_FALSE(s.contains("machine")) << s.dump();
    EXPECT_FALSE(s.contains("held")) << s.dump();
  }
  json worked = *find(tree);
  EXPECT_EQ(worked["title"], long_title);
  EXPECT_EQ(worked["projectPath"], repo_.string());
  ASSERT_TRUE(worked["branch"].is_string()) << worked.dump();
  ASSERT_TRUE(worked["worktreeName"].is_string()) << worked.dump();
  // Claude Code makes the worktree itself ("-w"); the fake does not.
  EXPECT_EQ(worked["cwd"],
            (repo_ / ".claude/worktrees" / worked["worktreeName"].get<std::string>()).string());
  json loose = *find(bare);
  EXPECT_EQ(loose["branch"], nullptr);
  EXPECT_EQ(loose["cwd"], plain_.string());

  // Rows: status padded to 12, title cut or padded to 40, branch or "-".
  NolmRun rows = nolm({"session", "ls", "--all"});
  EXPECT_EQ(rows.status, 0) << rows.err;
  EXPECT_EQ(rows.err, "");
  auto row_of = [](const json& s, const std::string& title, const std::string& branch) {
    std::string status = s["status"];
    status.resize(std::max<size_t>(status.size(), 12), ' ');
    std::string shown = title;
    shown.resize(40, ' ');
    std::string b = branch;
    b.resize(std::max<size_t>(b.size(), 24), ' ');
    return s["sessionId"].get<std::string>() + "  " + status + " " + shown + "  " + b + "\n";
  };
  EXPECT_NE(rows.out.find(row_of(worked, long_title.substr(0, 40), worked["branch"])),
            std::string::npos)
      << rows.out;
  EXPECT_NE(rows.out.find(row_of(loose, "Plain", "-")), std::string::npos) << rows.out;

  // An idle session takes the message at once; one mid-turn queues it.
  NolmRun delivered = nolm({"session", "send", bare, "hang"});
  EXPECT_EQ(delivered.status, 0) << delivered.err;
  EXPECT_EQ(delivered.out, "");
  EXPECT_EQ(delivered.err, "Delivered.\n");
  ASSERT_TRUE(eventually([&] { return !idle(bare); })) << server_->stderr_text();
  NolmRun queued = nolm({"session", "send", bare, "after that"});
  EXPECT_EQ(queued.status, 0) << queued.err;
  EXPECT_EQ(queued.out, "");
  EXPECT_EQ(queued.err, "Queued \u2014 the session is mid-turn and will pick it up.\n");

  NolmRun unknown = nolm({"session", "send", "no-such-session", "hi"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.out, "");
  EXPECT_TRUE(unknown.err.starts_with("nolm: ")) << unknown.err;
}

// A model no agent lists is refused: the session keeps its agent and model.
TEST_F(CliEndToEnd, AMisspeltModelIsRefusedAndTheSessionStaysWhereItWas) {
  const std::string id =
      started({"hello", "--no-worktree", "--project", repo_.string()}, "Started \"");
  ASSERT_TRUE(eventually([&] { return idle(id); })) << listed().dump(1) << server_->stderr_text();
  json before = *find(id);

  NolmRun refused = nolm({"session", "model", id, "no-such-model"});
  EXPECT_EQ(refused.status, 1) << refused.out;
  EXPECT_EQ(refused.out, "");
  EXPECT_TRUE(refused.err.starts_with("nolm: unknown model no-such-model \u2014 try "))
      << refused.err;
  json after = *find(id);
  EXPECT_EQ(after["harness"], before["harness"]) << after.dump();
  EXPECT_EQ(after["model"], before["model"]) << after.dump();
}

// A child of a live session: named by NOLM_SESSION_ID in the caller's
// environment, and made by the session's own agent, whose environment the
// engine fills. The listing of a session's own shell is scoped to its project.
TEST_F(CliEndToEnd, ASessionsChildIsMadeThroughNolmSessionId) {
  const std::string parent = started({"hello", "--no-worktree", "--title", "Parent"},
                                     "Started \"Parent\" in " + repo_.string() + ", no worktree");
  ASSERT_TRUE(eventually([&] { return idle(parent); })) << server_->stderr_text();

  const std::string named = started({"first task", "--no-worktree", "--title", "Named child"},
                                    "Started \"Named child\" in ", parent);
  ASSERT_TRUE(find(named)) << listed().dump();
  EXPECT_EQ((*find(named))["parentSessionId"], parent);

  // The fake agent runs the client as a turn of its own.
  NolmRun asked = nolm({"session", "send", parent,
                        "run nolm session new 'second task' --no-worktree --title 'Agent child'"});
  ASSERT_EQ(asked.status, 0) << asked.err;
  std::optional<json> made;
  ASSERT_TRUE(eventually([&] {
    for (const json& s : listed())
      if (s["title"] == "Agent child") made = s;
    return made.has_value();
  })) << listed().dump()
      << server_->stderr_text();
  EXPECT_EQ((*made)["parentSessionId"], parent);
  EXPECT_NE((*made)["sessionId"], named);

  // Outside every session there is no parent; the rows name the spawner.
  const std::string orphan =
      started({"elsewhere", "--no-worktree", "--title", "Loose"}, "Started \"Loose\" in ");
  EXPECT_EQ((*find(orphan))["parentSessionId"], nullptr);
  NolmRun rows = nolm({"session", "ls"}, parent);
  EXPECT_EQ(rows.status, 0) << rows.err;
  EXPECT_NE(rows.out.find(named + "  "), std::string::npos) << rows.out;
  EXPECT_NE(rows.out.find("  spawned by " + parent + "\n"), std::string::npos) << rows.out;
}

// The main road: the real Claude Code in a session, its model (the scripted
// fake API) asking for a Bash call of `nolm session new`, makes a child that
// the listing shows as the caller's.
class RealClaudeCli : public CliEndToEnd {
 protected:
  void SetUp() override {
    const fs::path claude =
        fs::path(NOLM_SOURCE_DIR) / "tests/peers/agents/node_modules/.bin/claude";
    if (!fs::exists(claude))
      GTEST_SKIP() << "Claude Code is not installed under tests/peers/agents";
    repo_ = fs::canonical(nolm::testing::make_origin_and_clone(scratch_.path()).project);
    json script = json::array(
        {{{"match", "SPAWN"},
          {"tool_use",
           {{"name", "Bash"},
            {"input",
             {{"command",
               "nolm session new 'Look at the notes' --no-worktree --title 'Agent child'"},
              {"description", "Start a task"}}}}}},
         {{"match", "[tool_result]"}, {"text", "Started it."}}});
    model_.emplace(nolm::testing::start_fake_model_api(scratch_.path(), script.dump()));
    ASSERT_FALSE(model_->port.empty()) << model_->program.stderr_text();
    const std::string port = model_->port;
    fs::create_directories(scratch_ / "tmp");
    start_server(claude.parent_path().string(), {{"TMPDIR", (scratch_ / "tmp").string()},
                                                 {"ANTHROPIC_BASE_URL", "http://127.0.0.1:" + port},
                                                 {"ANTHROPIC_API_KEY", "sk-fake"},
                                                 {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
                                                 {"DISABLE_TELEMETRY", "1"},
                                                 {"CLAUDE_CODE_MAX_RETRIES", "0"},
                                                 {"CLAUDE_CONFIG_DIR", std::nullopt}});
  }
  std::optional<nolm::testing::FakeModelApi> model_;
};

TEST_F(RealClaudeCli, TheAgentsOwnNolmSessionNewMakesItsChild) {
  const std::string caller = started({"SPAWN a task for the notes", "--no-worktree", "--title",
                                      "Caller", "--harness", "claude_code"},
                                     "Started \"Caller\" in " + repo_.string() + ", no worktree");
  std::optional<json> child;
  ASSERT_TRUE(eventually(
      [&] {
        for (const json& s : listed())
          if (s["title"] == "Agent child") child = s;
        return child.has_value();
      },
      60s))
      << listed().dump() << "\n"
      << server_->stderr_text() << nolm::testing::slurp(scratch_ / "requests.jsonl");
  EXPECT_EQ((*child)["parentSessionId"], caller);
  EXPECT_EQ((*child)["cwd"], repo_.string());
  // The agent saw the client's output: the child's id on its standard output.
  ASSERT_TRUE(eventually(
      [&] {
        return nolm::testing::slurp(scratch_ / "requests.jsonl")
                   .find((*child)["sessionId"].get<std::string>()) != std::string::npos;
      },
      30s))
      << nolm::testing::slurp(scratch_ / "requests.jsonl");
}

// The real Codex in auto mode (its workspace sandbox closed to the
// network): its model asks for `nolm session ls`, and the agent gets the
// listing, or else the text that tells it to retry the command escalated.
class RealCodexCli : public CliEndToEnd {
 protected:
  void SetUp() override {
    const fs::path codex = fs::path(NOLM_SOURCE_DIR) / "tests/peers/agents/node_modules/.bin/codex";
    if (!fs::exists(codex)) GTEST_SKIP() << "Codex is not installed under tests/peers/agents";
    repo_ = fs::canonical(nolm::testing::make_origin_and_clone(scratch_.path()).project);
    json script = json::array(
        {{{"match", "LIST"},
          {"tool_use", {{"name", "exec_command"}, {"input", {{"cmd", "nolm session ls"}}}}}},
         {{"text", "Listed them."}}});
    model_.emplace(nolm::testing::start_fake_model_api(scratch_.path(), script.dump()));
    ASSERT_FALSE(model_->port.empty()) << model_->program.stderr_text();
    const std::string port = model_->port;
    fs::create_directories(scratch_ / "codex-home");
    codex::testing::write_codex_config(scratch_ / "codex-home", "http://127.0.0.1:" + port + "/v1");
    start_server(codex.parent_path().string(),
                 {{"CODEX_HOME", (scratch_ / "codex-home").string()}, {"FAKE_API_KEY", "sk-fake"}});
  }
  std::optional<nolm::testing::FakeModelApi> model_;
};

TEST_F(RealCodexCli, TheAgentsOwnNolmSessionLsIsAnsweredInAutoMode) {
  const std::string caller =
      started({"LIST the sessions", "--no-worktree", "--title", "Caller", "--harness", "codex",
               "--model", "gpt-6.2-sol", "--permission-mode", "auto"},
              "Started \"Caller\" in " + repo_.string() + ", no worktree");
  // The command's output goes back to the model as the call's result.
  const std::string row = caller + "  in_progress  Caller";
  const std::string escalate = "retry this one command with escalated permissions";
  std::string seen;
  ASSERT_TRUE(eventually(
      [&] {
        seen = nolm::testing::slurp(scratch_ / "requests.jsonl");
        return seen.find("[tool_result]") != std::string::npos ||
               seen.find("function_call_output") != std::string::npos;
      },
      90s))
      << seen.substr(seen.size() > 6000 ? seen.size() - 6000 : 0) << "\n"
      << server_->stderr_text();
  // Its login shell would reset PATH: Codex runs commands in a plain one.
  EXPECT_EQ(seen.find("nolm: command not found"), std::string::npos) << seen;
  // The sandbox stays closed to sockets: the agent is told to escalate.
  EXPECT_TRUE(seen.find(row) != std::string::npos || seen.find(escalate) != std::string::npos)
      << seen;
}

}  // namespace
}  // namespace nolm::server
