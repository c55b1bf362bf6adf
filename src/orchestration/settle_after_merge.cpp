#include "orchestration/settle_after_merge.h"

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "bots/task_updates.h"
#include "git/session_branch.h"
#include "github/client/pr_actions.h"
#include "machines/machine_link.h"
#include "machines/server_list.h"
#include "orchestration/machine_ask.h"
#include "orchestration/machine_routing.h"
#include "orchestration/request_context.h"
#include "orchestration/session_requests.h"
#include "remote/remote_tasks.h"
#include "stalls/held_flags_file.h"
#include "stalls/stall_tracker.h"
#include "store/session_queries.h"

namespace nolm::orchestration {
namespace {

constexpr std::chrono::seconds kBranchAskLimit{15};

}  // namespace

asio::awaitable<std::optional<std::string>> remote_current_branch(std::string machine,
                                                                  std::string folder) {
  auto on = co_await machines::require_machine_on(std::move(machine));
  if (!on) co_return std::nullopt;
  nlohmann::json args = {{"cwd", std::move(folder)}};
  auto answer = co_await machines::ask_machine(std::move(*on), "work_status", std::move(args),
                                               kBranchAskLimit);
  if (!answer || !answer->is_object()) co_return std::nullopt;
  auto branch = answer->find("branch");
  if (branch == answer->end() || !branch->is_string()) co_return std::nullopt;
  co_return branch->get<std::string>();
}

asio::awaitable<Result<>> settle_after_merge(std::string session_id, std::string head,
                                             events::EventSink& sink) {
  auto here_or = co_await store::find_session(session_id);
  auto here = CO_TRY(std::move(here_or));
  std::optional<records::SessionIndexItem> entry;
  std::optional<RemoteSession> elsewhere;
  if (here) {
    entry = std::move(*here);
  } else {
    elsewhere = co_await find_remote_session(session_id);
    if (elsewhere) entry = elsewhere->item;
  }
  if (!entry) {
    auto link = (co_await remote::remote_task_for(session_id)).value_or(std::nullopt);
    if (!link) co_return Result<>{};
    auto seen = co_await stalls::cached_remote_session(session_id);
    const bool remove_worktree = seen && seen->worktree_name && !seen->worktree_removed;
    CO_TRY_DISCARD(
        co_await stalls::hold_settle(std::move(link->machine), session_id, head, remove_worktree));
    co_await stalls::announce_held_flags(sink);
    co_return Result<>{};
  }

  std::optional<std::string> branch;
  if (entry->worktree_removed) {
    branch = entry->branch;
  } else if (!elsewhere) {
    branch = co_await git::current_branch(entry->cwd);
  } else {
    branch = co_await remote_current_branch(elsewhere->machine.id, entry->cwd);
  }
  if (entry->archived || !branch || *branch != head) co_return Result<>{};

  protocol::SettleSession settle;
  settle.session_id = session_id;
  settle.settled = true;
  settle.delete_worktree = entry->worktree_name.has_value() && !entry->worktree_removed;
  if (!elsewhere) {
    CO_TRY_DISCARD(co_await settle_session(settle, sink));
  } else {
    protocol::Request request = settle;
    RequestContext ctx{sink, {}};
    auto answer_or = co_await route_machine_request(elsewhere->machine.id, std::move(request), ctx);
    auto answer = CO_TRY(std::move(answer_or));
    if (const auto* error = std::get_if<protocol::response::Error>(&answer))
      co_return std::unexpected(error->message);
  }
  co_await bots::report_since_last_turn(std::nullopt, "the user settled it", std::move(*entry));
  co_return Result<>{};
}

namespace {

// A fork's head settles nothing; gh failing to name the head is a failure.
asio::awaitable<Result<>> settle_on_merged_head(std::string session_id,
                                                std::filesystem::path folder, uint64_t number,
                                                events::EventSink& sink) {
  auto head_or = co_await github::pr_head_branch(folder.string(), number);
  auto head = CO_TRY(std::move(head_or));
  if (!head) co_return Result<>{};
  co_return co_await settle_after_merge(std::move(session_id), std::move(*head), sink);
}

}  // namespace

asio::awaitable<void> settle_merged_task(std::string session_id, std::filesystem::path folder,
                                         uint64_t number, events::EventSink& sink) {
  // The merge itself has been answered already: a failure is only logged.
  auto settled = co_await settle_on_merged_head(session_id, std::move(folder), number, sink);
  if (!settled)
    log_line("[merge] could not settle " + log_safe(session_id) + ": " + log_safe(settled.error()));
}

}  // namespace nolm::orchestration
