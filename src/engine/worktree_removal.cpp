#include "engine/worktree_removal.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include "analytics/feature_usage.h"
#include "base/require.h"
#include "bots/bot_sessions.h"
#include "engine/live_sessions.h"
#include "git/worktrees.h"
#include "store/session_index.h"
#include "store/session_queries.h"
#include "store/utilities.h"

namespace nolm::engine {

namespace fs = std::filesystem;

asio::awaitable<Result<bool>> remove_entry_worktree(records::SessionIndexItem entry) {
  if (!entry.worktree_name)
    co_return std::unexpected(std::string("that session is not running in a worktree"));
  // The name comes from the index, which other programs can write: a name
  // that is not a plain one never reaches a path.
  if (!git::is_valid_worktree_name(*entry.worktree_name))
    co_return std::unexpected("'" + *entry.worktree_name + "' is not a usable worktree name");
  fs::path project = entry.project_path;
  fs::path folder = git::claude_worktrees_dir(project) / *entry.worktree_name;
  std::error_code ec;
  bool existed = fs::exists(folder, ec);
  std::optional<std::string> branch = git::worktree_name(*entry.worktree_name);
  CO_TRY_DISCARD(
      co_await git::remove_worktree(std::move(project), std::move(folder), std::move(branch)));
  co_return existed;
}

namespace {

// `above`: the sessions whose removals wait on this one; a loop of hidden
// sessions in the index is not gone round again.
asio::awaitable<Result<WorktreeRemoval>> remove_below(std::string session_id, bool with_children,
                                                      std::vector<std::string>& above) {
  auto found_or = co_await store::find_session(session_id);
  auto found = CO_TRY(std::move(found_or));
  records::SessionIndexItem entry = CO_TRY(require_session(std::move(found), session_id));
  if (!entry.worktree_name)
    co_return std::unexpected(std::string("that session is not running in a worktree"));

  if (with_children) {
    auto children_or = co_await store::hidden_children(session_id);
    auto children = CO_TRY(std::move(children_or));
    above.push_back(session_id);
    for (const auto& child : children) {
      if (!child.worktree_name) continue;
      if (std::ranges::find(above, child.session_id) != above.end()) continue;
      auto done = co_await remove_below(child.session_id, true, above);
      if (!done)
        co_return std::unexpected("could not remove the worktree of hidden session \"" +
                                  child.session_id + "\": " + done.error());
    }
    above.pop_back();
  }

  // The processes the agent started (servers, watchers) hold the folder too,
  // so they end with it.
  auto agent = co_await take_agent(session_id);
  if (agent) {
    CO_TRY_VOID(co_await stop_agent(std::move(*agent)));
  }

  auto existed_or = co_await remove_entry_worktree(entry);
  auto existed = CO_TRY(std::move(existed_or));

  std::optional<records::SessionIndexItem> updated;
  store::IndexEditor edit = [&](store::SessionList& list) {
    for (auto& item : list) {
      if (item.session_id != session_id) continue;
      std::string main = store::project_root_of(item.project_path);
      item.cwd = main;
      item.project_path = main;
      item.worktree_name.reset();
      item.worktree_removed = true;
      updated = item;
      return store::IndexChange::Save;
    }
    return store::IndexChange::Discard;
  };
  CO_TRY_VOID(co_await store::change_index(std::move(edit)));
  if (!updated) co_return std::unexpected("no session " + session_id);
  WorktreeRemoval result{std::move(*updated), existed};
  co_return result;
}

}  // namespace

asio::awaitable<Result<WorktreeRemoval>> remove_one_worktree(std::string session_id,
                                                             bool with_children) {
  std::vector<std::string> above;
  co_return co_await remove_below(std::move(session_id), with_children, above);
}

asio::awaitable<Result<records::SessionIndexItem>> remove_session_worktree(std::string session_id) {
  auto found_or = co_await store::find_session(session_id);
  auto found = CO_TRY(std::move(found_or));
  // A bot's task leaves its hidden children their worktrees; every other
  // session (a bot's chat included) takes them along.
  bool with_children = true;
  if (found) {
    bool bots_task = co_await bots::bot_for_session(*found);
    with_children = !bots_task;
  }
  auto removed_or = co_await remove_one_worktree(session_id, with_children);
  auto removed = CO_TRY(std::move(removed_or));
  if (removed.folder_existed) analytics::track_feature_used("worktree_deleted");
  co_return std::move(removed.item);
}

}  // namespace nolm::engine
