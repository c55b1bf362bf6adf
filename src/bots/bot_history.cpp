/*
 * Runs git as a child process in a bot's folder and builds the commits on top of that one runner.
 * Every command ends in run_bot_git_bytes; run_bot_git adds text decoding, and git_as_bot puts the
 * bot's identity ahead of the arguments of a commit. Staging and committing are separate processes
 * that share the folder's index, so one holder of bot_history_lock must cover the whole sequence.
 * start_bot_history takes that lock itself, then calls commit_bot_folder, which does not.
 */
#include "bots/bot_history.h"

#include <filesystem>
#include <system_error>

#include "base/unicode.h"
#include "runtime/child_process.h"

namespace nolm::bots {

runtime::AsyncMutex& bot_history_lock() {
  static auto* lock = new runtime::AsyncMutex;
  return *lock;
}

asio::awaitable<Result<std::string>> run_bot_git(std::string folder,
                                                 std::vector<std::string> args) {
  auto out = co_await run_bot_git_bytes(std::move(folder), std::move(args));
  if (!out) co_return out;
  co_return utf8_lossy(*out);
}

asio::awaitable<Result<std::string>> run_bot_git_bytes(std::string folder,
                                                       std::vector<std::string> args) {
  runtime::Command command;
  // git accepts "-c" only ahead of the subcommand, so these come first and `args` brings the
  // subcommand. They outrank the configuration files for this one process and store nothing. A
  // .gitignore inside the folder still applies.
  command.argv = {"git",
                  "-c",
                  "core.hooksPath=/dev/null",
                  "-c",
                  "core.excludesFile=/dev/null",
                  "-c",
                  "commit.gpgsign=false",
                  "-c",
                  "core.autocrlf=false"};
  for (auto& arg : args) command.argv.push_back(std::move(arg));
  command.env = runtime::Environment::current();
  command.cwd = std::move(folder);
  command.std_in = runtime::Stdio::null();
  command.std_out = runtime::Stdio::piped();
  command.std_err = runtime::Stdio::piped();
  command.group = runtime::ProcessGroup::new_group;
  auto ran = co_await runtime::capture_output(std::move(command));
  if (!ran) {
    if (ran.error().kind == runtime::RunFailure::Kind::not_started)
      co_return std::unexpected(with_cause("could not run git", ran.error().cause));
    co_return std::unexpected(with_cause("could not run git", ran.error()));
  }
  // Standard output is dropped on a non-zero exit, so a command that answers through its exit
  // status comes back as an error.
  if (!ran->status.success()) {
    co_return std::unexpected("git: " +
                              std::string(trim_white_space(utf8_lossy(ran->stderr_text))));
  }
  co_return std::move(ran->stdout_text);
}

std::string bot_email(const Bot& bot) { return bot.id + "@" + std::string(kBotMailDomain); }

asio::awaitable<Result<>> git_as_bot(Bot bot, std::vector<std::string> args) {
  std::vector<std::string> full = {"-c", "user.name=" + bot.name, "-c",
                                   "user.email=" + bot_email(bot)};
  for (auto& arg : args) full.push_back(std::move(arg));
  CO_TRY_DISCARD(co_await run_bot_git(bot.path, std::move(full)));
  co_return Result<>{};
}

// Five paths a to e give "Update a, b, c and 2 more"; three give no tail. commit_bot_folder
// returns before calling this with an empty list.
std::string default_commit_message(const std::vector<std::string>& paths) {
  std::string named;
  for (size_t i = 0; i < paths.size() && i < 3; ++i) {
    if (i > 0) named += ", ";
    named += paths[i];
  }
  if (paths.size() <= 3) return "Update " + named;
  return "Update " + named + " and " + std::to_string(paths.size() - 3) + " more";
}

asio::awaitable<Result<>> commit_bot_paths(Bot bot, std::string message,
                                           std::vector<std::string> paths) {
  // "--" keeps a path with a leading dash from being read as an option, and "-A" stages deletions
  // too. `paths` must not be empty: with nothing after "--", git would take the whole folder.
  std::vector<std::string> add = {"add", "-A", "--"};
  add.insert(add.end(), paths.begin(), paths.end());
  CO_TRY_DISCARD(co_await run_bot_git(bot.path, std::move(add)));
  // Naming the paths again limits the commit to them; other files already staged stay staged and
  // out of it.
  std::vector<std::string> commit = {"commit", "-q", "-m", std::move(message), "--"};
  commit.insert(commit.end(), paths.begin(), paths.end());
  co_return co_await git_as_bot(std::move(bot), std::move(commit));
}

asio::awaitable<Result<std::optional<std::string>>> commit_bot_folder(
    Bot bot, std::optional<std::string> message) {
  // Argument lists are named: g++ 12 miscompiles a braced list of literals
  // inside a co_await.
  std::vector<std::string> add = {"add", "-A"};
  CO_TRY_DISCARD(co_await run_bot_git(bot.path, std::move(add)));
  // "-z" ends each name with NUL and leaves it unquoted, so names with blanks or line breaks
  // arrive whole.
  std::vector<std::string> diff = {"diff", "--cached", "--name-only", "-z"};
  auto staged_or = co_await run_bot_git(bot.path, std::move(diff));
  auto staged = CO_TRY(std::move(staged_or));
  std::vector<std::string> names;
  std::string_view rest = staged;
  while (!rest.empty()) {
    size_t end = rest.find('\0');
    std::string_view name = rest.substr(0, end);
    if (!name.empty()) names.emplace_back(name);
    // A last name without its NUL must end the loop here: npos + 1 wraps to 0, which would remove
    // nothing and repeat forever.
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  if (names.empty()) co_return std::optional<std::string>{};
  std::string text = message ? std::move(*message) : default_commit_message(names);
  std::vector<std::string> commit = {"commit", "-q", "-m", std::move(text)};
  CO_TRY_VOID(co_await git_as_bot(bot, std::move(commit)));
  std::vector<std::string> rev_parse = {"rev-parse", "HEAD"};
  auto head_or = co_await run_bot_git(bot.path, std::move(rev_parse));
  auto head = CO_TRY(std::move(head_or));
  co_return std::optional<std::string>(std::string(trim_white_space(head)));
}

asio::awaitable<Result<>> start_bot_history(Bot bot) {
  // Held to the end, so two starts at once cannot both find ".git" absent.
  auto guard = co_await bot_history_lock().lock();
  std::error_code ec;
  // The link itself is examined, so a dangling ".git" link counts as present.
  const auto dot_git =
      std::filesystem::symlink_status(std::filesystem::path(bot.path) / ".git", ec);
  if (std::filesystem::exists(dot_git)) co_return Result<>{};
  std::vector<std::string> init = {"init", "-q", "-b", "main"};
  CO_TRY_DISCARD(co_await run_bot_git(bot.path, std::move(init)));
  // An empty folder stages nothing and so gets a repository without a commit.
  CO_TRY_DISCARD(co_await commit_bot_folder(std::move(bot), std::string("Start history")));
  co_return Result<>{};
}

}  // namespace nolm::bots
