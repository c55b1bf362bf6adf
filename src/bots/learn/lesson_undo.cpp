/*
 * Finds the bot behind a chat, then shows or reverses what one commit did to one of its lessons.
 * learned_diff reads the file at the commit and at its parent. undo_lesson_change takes the
 * history lock and hands over to reverse_and_commit, which gets the commit's change as a patch,
 * applies it backwards to the working file and commits the result. A step that fails ends the call
 * with its error.
 */
#include "bots/learn/lesson_undo.h"

#include <filesystem>
#include <system_error>

#include "base/unicode.h"
#include "bots/bot_history.h"
#include "bots/learn/lesson_files.h"
#include "store/json_file.h"
#include "store/session_queries.h"

namespace nolm::bots {

namespace {

// One fixed name for each undo, so two undos in a folder must not overlap; bot_history_lock sees
// to that. Inside ".git" the file does not show up in git's status.
constexpr std::string_view kPatchName = "nolm-undo.patch";

// Under bot_history_lock: steps from the status check to the commit.
asio::awaitable<Result<std::string>> reverse_and_commit(const Bot& bot, const std::string& commit,
                                                        const std::string& path) {
  const fs::path folder = bot.path;
  std::string current = path;
  std::error_code ec;
  // symlink_status does not follow links, so an "INSTRUCTIONS.md" that is a link still counts as
  // present, even when its target is gone.
  if (path == "INSTRUCTIONS.md" &&
      !fs::exists(fs::symlink_status(folder / "INSTRUCTIONS.md", ec))) {
    current = "AGENTS.md";
  }

  // Porcelain output is empty for an unchanged file. Any output means edits not yet committed,
  // which the commit below would otherwise take into the undo.
  std::vector<std::string> status = {"status", "--porcelain", "--", current};
  auto pending_or = co_await run_bot_git(bot.path, std::move(status));
  auto pending = CO_TRY(std::move(pending_or));
  if (!trim_white_space(pending).empty()) {
    co_return std::unexpected(
        std::string("the bot is changing this file now; try again once its turn ends"));
  }

  // The empty format leaves out the commit's message, so the output is the patch alone, and it is
  // empty when the commit did not touch the path. Without rename detection a moved file shows as a
  // plain removal or addition, which can be reversed by itself.
  std::vector<std::string> show = {"show", "--format=", "--no-renames", "--binary", commit,
                                   "--",   path};
  auto patch_or = co_await run_bot_git_bytes(bot.path, std::move(show));
  auto patch = CO_TRY(std::move(patch_or));
  if (trim_white_space(patch).empty()) {
    co_return std::unexpected(std::string("that change is not in this bot's history"));
  }
  std::string text = current == path ? std::move(patch) : retarget_patch(patch, path, current);

  const fs::path patch_file = folder / ".git" / std::string(kPatchName);
  auto written = co_await store::write_file(patch_file, std::move(text));
  if (!written) co_return std::unexpected(with_cause("could not write the undo", written.error()));
  std::vector<std::string> apply = {"apply", "-R", patch_file.string()};
  // git apply changes either everything or nothing: if a line the commit added has been reworded
  // since, the command fails and the file stays as it is. Only the working file changes here; the
  // commit comes last.
  auto applied = co_await run_bot_git(bot.path, std::move(apply));
  // Removed before the result is looked at, so a failed apply leaves no patch file behind.
  fs::remove(patch_file, ec);
  if (!applied) co_return std::unexpected(current + " has changed since; ask the bot to undo it");
  // git takes away a folder that the reversal left empty, such as `memory/`
  // after its only lesson: the bot's folders stay.
  if (const fs::path parent = fs::path(current).parent_path(); !parent.empty())
    fs::create_directories(folder / parent, ec);

  std::vector<std::string> paths = {current};
  CO_TRY_VOID(
      co_await commit_bot_paths(bot, undo_commit_message(current, commit), std::move(paths)));
  co_return current;
}

}  // namespace

asio::awaitable<Result<Bot>> bot_of_chat(std::string session_id) {
  auto entry_or = co_await store::find_session(std::move(session_id));
  auto entry = CO_TRY(std::move(entry_or));
  if (!entry) co_return std::unexpected(std::string("no such session"));
  std::optional<Bot> bot = co_await bot_for_path(entry->cwd);
  if (!bot) co_return std::unexpected(std::string("that session is no bot's chat"));
  co_return std::move(*bot);
}

asio::awaitable<Result<LearnedDiff>> learned_diff(std::string session_id, std::string commit,
                                                  std::string path) {
  auto bot_or = co_await bot_of_chat(std::move(session_id));
  auto bot = CO_TRY(std::move(bot_or));
  CO_TRY_VOID(check_lesson_owner(commit, path));
  LearnedDiff diff;
  // "^" names the commit's parent. A file the commit created, or a commit without a parent, gives
  // an empty `before`; a file it removed gives an empty `after`.
  diff.before = co_await file_at_revision(bot.path, commit + "^", path);
  diff.after = co_await file_at_revision(bot.path, commit, path);
  diff.path = std::move(path);
  co_return diff;
}

asio::awaitable<Result<std::string>> undo_lesson_change(std::string session_id, std::string commit,
                                                        std::string path) {
  auto bot_or = co_await bot_of_chat(std::move(session_id));
  auto bot = CO_TRY(std::move(bot_or));
  CO_TRY_VOID(check_lesson_owner(commit, path));
  auto guard = co_await bot_history_lock().lock();
  // Awaited here rather than returned, because the callee takes its arguments by reference: this
  // frame keeps them, and the lock in `guard`, until the commit is done.
  co_return co_await reverse_and_commit(bot, commit, path);
}

}  // namespace nolm::bots
