#pragma once
// Helpers for the session-lifecycle tests: a real git project, and an agent
// process with two children of its own put into a session's slot.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <vector>

#include "engine_support.h"
#include "runtime/child_process.h"
#include "shared/process_alive.h"
#include "shared/process_table.h"
#include "support/eventually.h"
#include "support/git_repo.h"

namespace nolm::engine::testing {

using nolm::testing::git_in;

// A repository with one commit on "main".
inline void make_repo(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  git_in(dir, {"init", "-q", "-b", "main"});
  nolm::testing::write_file(dir / "README", "hello\n");
  git_in(dir, {"add", "README"});
  git_in(dir, {"commit", "-q", "-m", "first"});
}

// The ids of the processes below `pid`, waiting until `count` are there.
inline std::vector<uint32_t> children_of(uint32_t pid, size_t count) {
  std::vector<uint32_t> found;
  nolm::testing::eventually(
      [&] {
        auto table = shared::process_table();
        auto it = table.children.find(pid);
        if (it == table.children.end() || it->second.size() < count) return false;
        found = it->second;
        return true;
      },
      std::chrono::seconds(2));
  return found;
}

inline bool all_gone(const std::vector<uint32_t>& pids) {
  return nolm::testing::eventually(
      [&] {
        return std::ranges::none_of(pids, [](uint32_t pid) { return shared::process_alive(pid); });
      },
      std::chrono::seconds(2));
}

// An agent (`cat` after starting two sleepers) in the session's slot;
// answers the agent's own id and those of its children.
inline std::pair<uint32_t, std::vector<uint32_t>> put_agent_with_children(
    const std::string& session_id) {
  runtime::Command command;
  command.argv = {"sh", "-c", "sleep 300 & sleep 301 & exec cat"};
  command.env = runtime::Environment::current();
  command.std_in = runtime::Stdio::piped();
  command.std_out = runtime::Stdio::null();
  auto child = runtime::ChildProcess::spawn(runtime::Runtime::global().executor(), command);
  EXPECT_TRUE(child.has_value());
  auto writer = make_agent_writer(std::move(*child->take_stdin()));
  auto agent = new_running_agent(HarnessKind::Kind::ClaudeCode, session_id, ClaudeLink{writer}, 0);
  const auto pid = static_cast<uint32_t>(child->pid());
  agent.child = std::move(*child);
  auto kids = children_of(pid, 2);
  EXPECT_EQ(kids.size(), 2u);
  auto slot = run(live_slot(session_id));
  run([](LiveSession slot, RunningAgent& agent) -> boost::asio::awaitable<void> {
    auto guard = co_await slot->lock.lock();
    slot->agent = std::move(agent);
  }(slot, agent));
  return {pid, kids};
}

// The engine tests' wait: its limit is an upper bound only, and on a loaded
// machine a fake agent's start alone can take seconds.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  return nolm::testing::eventually(std::move(done), limit, std::chrono::milliseconds(20));
}

}  // namespace nolm::engine::testing
