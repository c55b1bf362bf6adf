#pragma once
// Telling whoever oversees a task (its bot, or the session that started it
// on another machine) what happened to it since the bot's last turn: the
// bot's pending task updates, taken into the next message its chat is sent,
// or an act kept in "parent-reports.json" for the machine of the parent.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "records/session_index_item.h"

namespace nolm::bots {

namespace asio = boost::asio;

// One task of one bot: its cleaned title as first recorded, and what
// happened, oldest first, no two lines equal.
struct TaskUpdate {
  std::string session_id;
  std::string title;
  std::vector<std::string> lines;
  friend bool operator==(const TaskUpdate&, const TaskUpdate&) = default;
};

// Line breaks, double quotes and "]" become spaces.
std::string clean_task_title(std::string_view title);
// `- Task "{title}" ({id}): {lines joined by ", then "}.`; a line that
// begins with "the user " after one that does loses those words.
std::string task_update_line(const TaskUpdate& task);
// "[Since your last turn, outside this chat:\n{one line a task}]\n\n".
std::string since_last_turn_note(const std::vector<TaskUpdate>& tasks);

// Records the line for the task in the pending updates of the bot whose
// chat is `chat` (at most 8 tasks, the oldest dropped); answers the bot's
// folder, or none when the task is that chat itself. The bot hears of it at
// its chat's next turn (a wake of its own comes with the since-last-turn
// report).
std::optional<std::string> bot_task_updates(const records::SessionIndexItem& chat,
                                            std::string task_id, std::string title,
                                            std::string line, std::optional<uint64_t> merged);
// The bot's pending updates as one note, removed; none when it has none.
std::optional<std::string> take_since_last_turn(std::string_view folder);

// The bot chat the task reports to: its own nearest bot chat, else for a
// task this machine started on another one, the nearest bot chat of its
// parent here.
asio::awaitable<std::optional<records::SessionIndexItem>> reporting_bot(
    records::SessionIndexItem task);

struct LocalUpdate {
  std::string folder;  // the bot's
};
struct RemoteUpdate {
  std::string id;  // the act's
};
using UpdateRecord = std::variant<std::monostate, LocalUpdate, RemoteUpdate>;

// Never fails: a failure of the remote act is logged as "[bot since err] {}"
// and records nothing.
asio::awaitable<UpdateRecord> report_since_last_turn(std::optional<uint64_t> merged,
                                                     std::string text,
                                                     records::SessionIndexItem task);

void forget_task_updates_for_tests();

}  // namespace nolm::bots
