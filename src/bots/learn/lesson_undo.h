#pragma once
// The interface's view of one lesson: the lesson file before and after the
// bot's commit, and the undo of what that commit did to it, committed in the
// bot's name. Both resolve the chat to its bot and check that the commit and
// path name one of its lessons before any git command runs.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "bots/bot_list.h"
#include "bots/learn/learned_diff.h"

namespace nolm::bots {

namespace asio = boost::asio;

// The bot whose folder the stored session works in: "no such session",
// "that session is no bot's chat".
asio::awaitable<Result<Bot>> bot_of_chat(std::string session_id);

// Reads committed objects only; takes no lock.
asio::awaitable<Result<LearnedDiff>> learned_diff(std::string session_id, std::string commit,
                                                  std::string path);

// Reverses the commit's change of the lesson and commits the reversal, all
// under bot_history_lock from the status check to the commit. Answers the
// path undone: "AGENTS.md" for a lesson on "INSTRUCTIONS.md" that the folder
// migration has moved since.
asio::awaitable<Result<std::string>> undo_lesson_change(std::string session_id, std::string commit,
                                                        std::string path);

}  // namespace nolm::bots
