/*
 * Checks how a request to start an agent turns into a command line, which requests are refused,
 * and what a started agent does with its first message. The first two tests need no fixture, since
 * one only builds arguments and the other expects every start to fail. The last two run a fake
 * claude: the agent is started, watched through the sink or the session's log, then closed by
 * moving it into close_agent.
 */
#include "engine/agent_start.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "engine/agent_processes.h"
#include "engine/message_delivery.h"
#include "fake_claude_support.h"
#include "shared/process_table.h"

namespace nolm::engine {
namespace {

using testing::claude_model;
using testing::FakeClaudeTest;
using testing::run;

// One request goes through three shapes, new, resumed and forked, and keeps the fields set before,
// so the order of the blocks matters: the fork is built while fresh is still false.
TEST(ClaudeArgumentsTest, ConversationAndOptionalArguments) {
  AgentStart start;
  start.session_id = "B";
  start.model = claude_model();
  start.fresh = true;
  auto fresh = claude_arguments(start, "rules", false);
  // Takes the last n arguments, so n must not be larger than the list. Checking the tail also pins
  // that the conversation arguments come last.
  auto tail = [](const std::vector<std::string>& args, size_t n) {
    return std::vector<std::string>(args.end() - static_cast<long>(n), args.end());
  };
  EXPECT_EQ(tail(fresh, 1), (std::vector<std::string>{"--session-id=B"}));
  EXPECT_EQ(std::ranges::count(fresh, "--effort"), 0);
  EXPECT_EQ(std::ranges::count(fresh, "--settings"), 0);
  EXPECT_EQ(std::ranges::count(fresh, "--mcp-config"), 0);
  EXPECT_EQ(*(std::ranges::find(fresh, "--allowedTools") + 1), "Bash(nolm:*)");
  EXPECT_EQ(*(std::ranges::find(fresh, "--model") + 1), "claude-test-arg");

  start.fresh = false;
  EXPECT_EQ(tail(claude_arguments(start, "rules", false), 1),
            (std::vector<std::string>{"--resume=B"}));

  // A fork resumes A and gives the copy the id B, so session_id moves from --resume to
  // --session-id.
  start.fork_from = "A";
  start.new_worktree = "wt";
  start.effort = records::Effort::Xhigh;
  start.fast = true;
  start.permission_mode = records::ApprovalPolicy::DontAsk;
  auto forked = claude_arguments(start, "rules", true);
  EXPECT_EQ(tail(forked, 5), (std::vector<std::string>{"--resume=A", "--fork-session",
                                                       "--session-id=B", "-w", "wt"}));
  EXPECT_EQ(*(std::ranges::find(forked, "--effort") + 1), "xhigh");
  EXPECT_EQ(*(std::ranges::find(forked, "--settings") + 1), R"({"fastMode":true})");
  EXPECT_EQ(*(std::ranges::find(forked, "--permission-mode") + 1), "dontAsk");
  EXPECT_EQ(*(std::ranges::find(forked, "--allowedTools") + 1),
            "Bash(nolm:*),mcp__nolm__no_reply_needed,mcp__nolm__react");
  EXPECT_EQ(std::ranges::count(forked, "--disallowedTools"), 1);
}

TEST(StartAgentTest, RefusalsComeBeforeAnyStart) {
  struct Case {
    HarnessKind harness;
    bool worktree;
    bool fork;
    bool model;
    std::string error;
  };
  // The first Codex row lacks a model as well as asking for a worktree, and the worktree error
  // wins, so that check comes first. The Pi, Fx, OpenCode and zed rows carry a model, so a missing
  // one cannot be the reason they are refused.
  const std::vector<Case> cases = {
      {HarnessKind::Kind::ClaudeCode, false, false, false, "a Claude Code session needs a model"},
      {HarnessKind::Kind::Codex, true, false, false,
       "Codex cannot create a worktree — it has to be made first"},
      {HarnessKind::Kind::Codex, false, false, false, "a Codex session needs a model"},
      {HarnessKind::Kind::Pi, false, true, true,
       "a pi fork is the copied session file — there is nothing to resume from"},
      {HarnessKind::Kind::Fx, false, true, true,
       "an fx fork is the copy made when it was forked — there is nothing to fork on spawn"},
      {HarnessKind::Kind::OpenCode, true, false, true,
       "OpenCode cannot create a worktree — it has to be made first"},
      {HarnessKind::from_id("zed"), false, false, true,
       "this session runs on zed, which this version of Nolm can't drive — update Nolm"},
  };
  for (const auto& c : cases) {
    AgentStart start;
    start.harness = c.harness;
    start.session_id = "s";
    if (c.worktree) start.new_worktree = "wt";
    if (c.fork) start.fork_from = "a";
    if (c.model) start.model = claude_model();
    auto started = run(start_agent(start));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), c.error);
  }
}

TEST_F(FakeClaudeTest, FirstMessageBecomesATurnAndTheAgentsEventsFollowInOrder) {
  add_entry("s1");
  auto agent = run(start_agent(start_for("s1")));
  ASSERT_TRUE(agent) << agent.error();
  TurnMessage message;
  message.text = "hello";
  ASSERT_TRUE(run(begin_agent_turn(*agent, message, sink())));

  // Events may arrive after begin_agent_turn has returned, so the test waits for them: three
  // events for the turn, and two statuses, in_progress and completed.
  ASSERT_TRUE(eventually([&] { return emitted("agent_event").size() >= 3; }));
  ASSERT_TRUE(eventually([&] { return emitted("session_status").size() >= 2; }));

  // Started with the command line, environment and folder it was given.
  auto report = nlohmann::json::parse(nolm::testing::read_file(home() / "report.json"));
  EXPECT_EQ(report["cwd"], home().string());
  EXPECT_EQ(report["env"]["NOLM_SESSION_ID"], "s1");
  EXPECT_EQ(report["env"]["NOLM_ENDPOINT"], (home() / "nolm.sock").string());
  // The mark that all the agent starts inherits: this data directory, this
  // process as its server, the session.
  auto mark = parse_run_mark(report["env"].value(kRunMarkVariable, ""));
  ASSERT_TRUE(mark) << report["env"].dump();
  EXPECT_EQ(mark->data_dir_key, data_dir_key(home()));
  // The engine runs inside the test, so the server is this very process. The start time goes with
  // the pid because the system can give a pid to a new process once the old one has ended.
  EXPECT_EQ(mark->server_pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(mark->server_start, shared::process_start_time(::getpid()));
  EXPECT_EQ(mark->session_id, "s1");
  EXPECT_TRUE(report["env"]["PATH"].get<std::string>().find("/tests/peers/fake_claude") !=
              std::string::npos);
  EXPECT_EQ(report["argv"][0], "-p");

  auto shown = emitted("agent_event");
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[0]["payload"]["type"], "user_message");
  EXPECT_EQ(shown[1]["payload"]["type"], "assistant_text");
  EXPECT_EQ(shown[1]["payload"]["text"], "echo: hello");
  EXPECT_EQ(shown[2]["payload"]["type"], "turn_completed");
  // Numbering starts at 0 in a new session and has no gaps; the log below must carry the same
  // numbers.
  for (size_t i = 0; i < shown.size(); ++i) EXPECT_EQ(shown[i]["seq"], i);

  auto log = logged("s1");
  ASSERT_EQ(log.size(), 3u);
  for (size_t i = 0; i < log.size(); ++i) {
    EXPECT_EQ(log[i].seq, i);
    EXPECT_EQ(log[i].harness, HarnessKind::Kind::ClaudeCode);
  }

  auto statuses = emitted("session_status");
  EXPECT_EQ(statuses[0]["status"], "in_progress");
  EXPECT_EQ(statuses[1]["status"], "completed");

  // The line that is not JSON went to the parse-failure log; reading went on.
  auto failures = nolm::testing::read_file(home() / "parse_failures.jsonl");
  EXPECT_NE(failures.find("this line is not json"), std::string::npos);
  EXPECT_NE(failures.find("\"parse\""), std::string::npos);

  ASSERT_TRUE(run(close_agent(std::move(*agent))));
}

TEST_F(FakeClaudeTest, NumberingCarriesOnFromTheLog) {
  auto seeded = records::new_agent_event("s2", HarnessKind::Kind::ClaudeCode, 41, std::nullopt,
                                         std::nullopt, records::TurnStarted{});
  // The folder has to exist first, as ofstream does not create it. The stream is a temporary, so
  // the line is flushed and closed before start_agent runs.
  std::filesystem::create_directories(home() / "sessions");
  std::ofstream(log_of("s2")) << records::write_agent_event(seeded) << "\n";
  auto agent = run(start_agent(start_for("s2")));
  ASSERT_TRUE(agent) << agent.error();
  // next_seq holds the number to give out next, not the last one used: the log ends at 41, so it
  // is 42.
  EXPECT_EQ(agent->next_seq->next.load(), 42u);
  ASSERT_TRUE(run(close_agent(std::move(*agent))));
}

}  // namespace
}  // namespace nolm::engine
