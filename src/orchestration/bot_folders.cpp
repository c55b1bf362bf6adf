/*
 * Keeps new work out of bots' folders by looking the path up among them: a match is refused with a
 * hint, anything else passes.
 */
#include "orchestration/bot_folders.h"

#include "bots/bot_lookups.h"

namespace nolm::orchestration {

asio::awaitable<Result<>> refuse_bot_folder_project(std::string path) {
  auto bot = co_await bots::bot_for_folder(std::move(path));
  if (!bot) co_return Result<>{};
  co_return std::unexpected(std::string(
      "a bot's folder is not a project \u2014 pass --project <repo path>, or --no-worktree "
      "--project <folder> for work outside any repo"));
}

}  // namespace nolm::orchestration
