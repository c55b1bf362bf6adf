// The caller proven from the peer's process: the session whose agent is an
// ancestor, a process the server holds at the strictest mode, or the user; and the reaping of
// orphans beside the server's own children.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "orchestration/caller.h"
#include "runtime/child_process.h"
#include "runtime/own_children.h"
#include "runtime/runtime.h"
#include "shared/process_table.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace nolm::orchestration {
namespace {

using namespace std::chrono_literals;

TEST(CallerInTree, FollowsTheAncestorsToAnAgentTheServerOrTheTop) {
  // 100 the server; 200 an agent it started, 300 a child it started that is
  // no agent; 210, 211 below the agent; 400 an orphan handed to the server;
  // 500 and 510 outside the server's tree, 800 below a parent outside the
  // pid namespace; 600 and 601 a loop of links; 700 below a process whose
  // row is gone.
  CallerTree tree;
  tree.server_pid = 100;
  tree.parents = {{100, 1},   {200, 100}, {210, 200}, {211, 210}, {300, 100},
                  {310, 300}, {400, 100}, {410, 400}, {500, 1},   {510, 500},
                  {600, 601}, {601, 600}, {700, 701}, {800, 0},   {810, 800}};
  tree.agents = {{200, "agent-session"}, {211, "inner-session"}};
  struct Case {
    pid_t peer;
    std::optional<std::string> session;
    bool strictest;
  } cases[] = {
      {200, "agent-session", false},  // the agent itself
      {210, "agent-session", false},  // below it
      {211, "inner-session", false},  // the nearest agent wins
      {300, std::nullopt, true},      // started by the server, no agent
      {310, std::nullopt, true},
      {400, std::nullopt, true},  // handed to the server as its reaper
      {410, std::nullopt, true},
      {500, std::nullopt, false},  // the user at a terminal
      {510, std::nullopt, false},
      {810, std::nullopt, false},
      {100, std::nullopt, false},  // the server itself
      {0, std::nullopt, true},     // unknown
      {999, std::nullopt, true},   // not in the snapshot
      {700, std::nullopt, true},   // the line broke off
      {600, std::nullopt, true},   // a loop ends the walk
  };
  for (const auto& c : cases) {
    auto caller = caller_in_tree(c.peer, tree);
    EXPECT_EQ(caller.pid, c.peer);
    EXPECT_EQ(caller.session_id, c.session) << c.peer;
    EXPECT_EQ(caller.strictest, c.strictest) << c.peer;
  }
}

std::string wait_for_text(const std::filesystem::path& file, std::size_t lines) {
  std::string text;
  const bool whole = nolm::testing::eventually(
      [&] {
        std::ifstream in(file);
        text.assign(std::istreambuf_iterator<char>(in), {});
        return std::count(text.begin(), text.end(), '\n') >= static_cast<long>(lines);
      },
      4s);
  return whole ? text : std::string();
}

std::uint32_t parent_of(std::uint32_t pid) {
  for (const auto& entry : shared::process_snapshot())
    if (entry.pid == pid) return entry.parent_pid;
  return 0;
}

runtime::Command command_of(std::vector<std::string> argv) {
  runtime::Command command;
  command.argv = std::move(argv);
  command.env = runtime::Environment::current();
  command.std_in = runtime::Stdio::null();
  return command;
}

// A real tree: a stand-in agent started as the server starts its agents,
// with a child of its own and a grandchild that it double-forks away.
TEST(ProveCaller, ARealTreeGivesTheAgentsSessionAndHoldsTheServersOtherProcessesStrictest) {
  ASSERT_TRUE(runtime::become_child_subreaper());
  testing::TempDir scratch;
  auto pids = scratch / "pids";
  runtime::Runtime rt({.threads = 2});
  auto agent = runtime::ChildProcess::spawn(
      rt.executor(), command_of({"/bin/sh", "-c",
                                 "sleep 30 & echo $! >> \"$0\"; "
                                 "sh -c 'sleep 30 & echo $! >> \"$0\"' \"$0\"; wait",
                                 pids.string()}));
  ASSERT_TRUE(agent) << agent.error();
  auto helper = runtime::ChildProcess::spawn(rt.executor(), command_of({"/bin/sleep", "30"}));
  ASSERT_TRUE(helper) << helper.error();

  auto text = wait_for_text(pids, 2);
  std::uint32_t child = 0, escaped = 0;
  std::istringstream(text) >> child >> escaped;
  ASSERT_NE(child, 0u) << text;
  ASSERT_NE(escaped, 0u) << text;
  const auto self = static_cast<std::uint32_t>(::getpid());
  // The middle process has ended: the grandchild is the server's now.
  nolm::testing::eventually([&] { return parent_of(escaped) == self; }, 4s);
  ASSERT_EQ(parent_of(escaped), self);

  const std::unordered_map<std::uint32_t, std::string> agents = {
      {static_cast<std::uint32_t>(agent->pid()), "agent-session"}};
  auto inside = caller_from_proc(static_cast<pid_t>(child), agents);
  EXPECT_EQ(inside.session_id, "agent-session");
  EXPECT_FALSE(inside.strictest);
  auto orphan = caller_from_proc(static_cast<pid_t>(escaped), agents);
  EXPECT_EQ(orphan.session_id, std::nullopt);
  EXPECT_TRUE(orphan.strictest);
  auto started = caller_from_proc(helper->pid(), agents);
  EXPECT_EQ(started.session_id, std::nullopt);
  EXPECT_TRUE(started.strictest);
  auto outside = caller_from_proc(::getppid(), agents);
  EXPECT_FALSE(outside.session_id || outside.strictest);

  // Once it ends, the orphan is reaped here; the server's own children are not.
  ::kill(static_cast<pid_t>(escaped), SIGKILL);
  std::vector<int> reaped;
  nolm::testing::eventually([&] { return !(reaped = runtime::reap_adopted_children()).empty(); },
                            4s);
  EXPECT_EQ(reaped, std::vector<int>{static_cast<int>(escaped)});
  ASSERT_TRUE(helper->kill());
  auto helper_status = rt.block_on(helper->wait());
  ASSERT_TRUE(helper_status) << helper_status.error();
  EXPECT_EQ(helper_status->signal, SIGKILL);
  ASSERT_TRUE(agent->kill());
  EXPECT_TRUE(rt.block_on(agent->wait()));
  // The agent's own child, orphaned by its end, is reaped here too.
  ::kill(static_cast<pid_t>(child), SIGKILL);
  bool child_reaped = false;
  nolm::testing::eventually(
      [&] {
        for (int pid : runtime::reap_adopted_children())
          child_reaped |= pid == static_cast<int>(child);
        return child_reaped;
      },
      4s);
  EXPECT_TRUE(child_reaped);
}

// Orphans end and are reaped while the server starts and waits for its own
// children on other threads: every own child's exit status reaches its owner.
TEST(ReapAdoptedChildren, NeverTakesTheStatusOfTheServersOwnChildren) {
  ASSERT_TRUE(runtime::become_child_subreaper());
  runtime::Runtime rt({.threads = 2});
  std::atomic<bool> done{false};
  std::atomic<int> orphans_reaped{0};
  std::thread reaper([&] {
    while (!done) {
      orphans_reaped += static_cast<int>(runtime::reap_adopted_children().size());
      std::this_thread::yield();
    }
  });
  // Each round: an own child that exits with its round's code at once,
  // leaving an orphan (a subshell it does not wait for) that ends at once too.
  constexpr int kThreads = 4, kRounds = 40;
  std::vector<std::thread> owners;
  std::atomic<int> right{0};
  for (int t = 0; t < kThreads; ++t) {
    owners.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        const int code = t * kRounds + round + 1;
        auto child = runtime::ChildProcess::spawn(
            rt.executor(),
            command_of({"/bin/sh", "-c", "(exit 0) & exit " + std::to_string(code)}));
        if (!child) continue;
        auto status = rt.block_on(child->wait());
        if (status && status->code == code) ++right;
      }
    });
  }
  for (auto& owner : owners) owner.join();
  EXPECT_EQ(right, kThreads * kRounds);
  // The last orphans may end after their rounds: give them a moment.
  nolm::testing::eventually([&] { return orphans_reaped >= kThreads * kRounds; }, 3s);
  done = true;
  reaper.join();
  EXPECT_EQ(orphans_reaped, kThreads * kRounds);
}

}  // namespace
}  // namespace nolm::orchestration
