/*
 * Picks a worktree name by gathering the names the index already holds for the project and handing
 * them, with the wanted name and a random generator, to the git side, which makes the choice.
 */
#include "engine/worktree_names.h"

#include <set>

#include "git/worktrees.h"
#include "store/session_index.h"
#include "store/utilities.h"

namespace nolm::engine {

asio::awaitable<Result<std::string>> create_worktree(std::string project,
                                                     std::optional<std::string> wanted) {
  auto index_or = co_await store::load_index();
  auto index = CO_TRY(std::move(index_or));
  std::set<std::string> in_use;
  for (const auto& item : *index) {
    // Names count per project: the same name in another project's entry does not block it here.
    if (item.project_path == project && item.worktree_name) in_use.insert(*item.worktree_name);
  }
  std::function<std::string()> generate = [] { return store::random_worktree_name(); };
  co_return co_await git::pick_worktree_name(project, std::move(wanted), std::move(in_use),
                                             std::move(generate));
}

}  // namespace nolm::engine
