/*
 * Gathers a folder's work status by asking git about the branch, the base and the changed entries
 * concurrently, then merges the answers into one WorkStatus. Within the branch and base questions
 * the steps run in order, because each count needs the name found before it, and a missing name
 * ends that question early.
 */
#include "git/work_status.h"

#include <tuple>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "git/git_run.h"
#include "git/repo_queries.h"
#include "runtime/on_strand.h"

namespace nolm::git {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

struct BranchState {
  std::optional<std::string> branch;
  std::optional<std::string> upstream;
  uint32_t ahead = 0;
};

struct BaseState {
  std::optional<std::string> base;
  std::optional<uint32_t> ahead;
};

asio::awaitable<std::optional<std::string>> current_branch(const fs::path& cwd) {
  auto branch = co_await git_output(cwd, args_of("rev-parse", "--abbrev-ref", "HEAD"));
  // With a detached HEAD git prints the word HEAD itself, which is no branch name. An empty answer
  // compares unequal and is passed on as none.
  if (branch == "HEAD") co_return std::nullopt;
  co_return branch;
}

asio::awaitable<std::optional<std::string>> upstream_branch(const fs::path& cwd) {
  co_return co_await git_output(cwd, args_of("rev-parse", "--abbrev-ref", "@{u}"));
}

asio::awaitable<BranchState> branch_state(fs::path cwd) {
  BranchState state;
  state.branch = co_await current_branch(cwd);
  if (!state.branch) co_return state;
  state.upstream = co_await upstream_branch(cwd);
  if (!state.upstream) co_return state;
  // Counts commits reachable from HEAD but not from the upstream; a failed count becomes 0.
  state.ahead = (co_await git_count(cwd, args_of("rev-list", "--count", "@{u}..HEAD"))).value_or(0);
  co_return state;
}

asio::awaitable<BaseState> base_state(fs::path cwd) {
  BaseState state;
  state.base = co_await default_branch(cwd);
  if (!state.base) co_return state;
  // Unlike the upstream count, a failed count stays unset here, so it can be told apart from 0.
  state.ahead = co_await git_count(cwd, args_of("rev-list", "--count", *state.base + "..HEAD"));
  co_return state;
}

}  // namespace

asio::awaitable<WorkStatus> query_work_status(fs::path cwd) {
  using namespace asio::experimental::awaitable_operators;
  // && waits for all three; none is cut short by another.
  auto [branch, base, dirty] =
      co_await runtime::on_strand(branch_state(cwd) && base_state(cwd) && dirty_count(cwd));
  WorkStatus status;
  status.dirty = dirty;
  status.branch = std::move(branch.branch);
  status.upstream = std::move(branch.upstream);
  status.ahead = branch.ahead;
  if (base.base) {
    std::string name = *base.base;
    // The prefix is 7 characters, so "origin/main" gives "main"; a base without it is kept whole.
    status.default_branch = name.starts_with("origin/") ? name.substr(7) : name;
  }
  status.ahead_of_base = base.ahead;
  co_return status;
}

}  // namespace nolm::git
