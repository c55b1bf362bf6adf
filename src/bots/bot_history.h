#pragma once
// The git history of a bot's folder, kept by the app in the bot's name: a
// runner that switches off the repository's and the user's hooks, excludes,
// signing and line-ending settings, the start of a history, and commits of
// everything or of chosen files. All git work on bot folders runs under the
// one bot_history_lock.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "bots/bot_list.h"
#include "runtime/async_mutex.h"

namespace nolm::bots {

// The domain of the bots' commit addresses: reserved, it names no host.
inline constexpr std::string_view kBotMailDomain = "bots.nolm.invalid";

runtime::AsyncMutex& bot_history_lock();

// git with the four fixed "-c" options and `args` in `folder`, stdin
// /dev/null, the app's environment unchanged, waited for however long it
// takes; its standard output. Fails with "could not run git: {}" or
// "git: {}" (its trimmed standard error).
asio::awaitable<Result<std::string>> run_bot_git(std::string folder, std::vector<std::string> args);
// run_bot_git with the output byte for byte as git wrote it: a patch of a
// file that is not UTF-8 must apply again.
asio::awaitable<Result<std::string>> run_bot_git_bytes(std::string folder,
                                                       std::vector<std::string> args);

std::string bot_email(const Bot& bot);
// run_bot_git in the bot's folder as the bot (name and address given on the
// command line, never stored); the output is dropped.
asio::awaitable<Result<>> git_as_bot(Bot bot, std::vector<std::string> args);

// "Update a, b, c" or "Update a, b, c and N more".
std::string default_commit_message(const std::vector<std::string>& paths);

// Stages and commits exactly `paths` (relative to the folder). The caller
// holds bot_history_lock.
asio::awaitable<Result<>> commit_bot_paths(Bot bot, std::string message,
                                           std::vector<std::string> paths);
// Stages everything and commits it; the new commit's id, none when nothing
// was staged. The caller holds bot_history_lock.
asio::awaitable<Result<std::optional<std::string>>> commit_bot_folder(
    Bot bot, std::optional<std::string> message);
// Under bot_history_lock: a folder without ".git" gets "init" on "main" and
// a "Start history" commit of what it holds.
asio::awaitable<Result<>> start_bot_history(Bot bot);

}  // namespace nolm::bots
