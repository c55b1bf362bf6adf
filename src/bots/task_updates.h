#pragma once
// Telling whoever oversees a task (its bot, or the session that started it
// on another machine) what happened to it since the bot's last turn: the
// bot's pending task updates, taken into the next message its chat is sent,
// or an act kept in "parent-reports.json" for the machine of the parent.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "records/session_index_item.h"

namespace nolm::runtime {
class Clock;
}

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
// chat is `chat` (at most 8 tasks, the oldest dropped) and (re)arms the
// bot's wake; answers the bot's folder, or none when the task is that chat
// itself. A pull-request number is remembered as reported either way.
std::optional<std::string> bot_task_updates(const records::SessionIndexItem& chat,
                                            std::string task_id, std::string title,
                                            std::string line, std::optional<uint64_t> merged);
// The bot's pending updates as one note, removed; none when it has none.
std::optional<std::string> take_since_last_turn(std::string_view folder);
// A copy of the lines pending for one task of the bot at exactly `folder`.
std::vector<std::string> pending_task_lines(std::string_view folder, std::string_view session_id);
// Whether a line with this pull-request number was recorded for the task.
bool pr_reported(std::string_view session_id, uint64_t number);

// The wake: when no turn of the bot took its updates first, they go to the
// bot's newest chat as a kickoff of their own, `delay` after the last line
// recorded (10 s), tried again after twice the delay up to the fourth try.
// Bound at start-up by orchestration, which can send into a chat.
using WakeSender =
    std::function<asio::awaitable<Result<>>(std::string session_id, std::string text)>;
void set_wake_sender(WakeSender send);
void schedule_bot_wake(std::string folder, std::chrono::milliseconds delay, int attempt);
// The clock the wakes armed from now on sleep on (tests); null for the system
// clock. A wake can still be starting after its test ended, so the clock must
// outlive every wake armed on it.
void set_wake_clock_for_tests(runtime::Clock* clock);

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
// Takes the update back: its text from the task's pending lines (an update
// already taken into a message stays told), or the kept act from
// "parent-reports.json" (a failure logged as "[bot since err] {}").
asio::awaitable<void> withdraw_task_update(UpdateRecord record, std::string task_id,
                                           std::string text);

// What the user did to a task through the interface, which its bot hears.
enum class UserAction { Settled, Stopped, Deleted };
std::string_view user_action_text(UserAction action);
// What tell_before found and recorded, for tell_after.
struct ActionTelling {
  std::optional<records::SessionIndexItem> entry;
  bool tell = false;
  bool before = false;
  UpdateRecord recorded;
};
// Whether the session's agent is in a turn, asked once the session is
// looked up and only for a stopped turn.
using TurnRunning = std::function<asio::awaitable<bool>()>;
// A task reported to another machine, and a stopped turn, are told before
// the operation; the rest after it, only when it succeeded. An update told
// before an operation that failed is taken back.
asio::awaitable<ActionTelling> tell_before(std::string session_id, UserAction action,
                                           TurnRunning turn_running);
asio::awaitable<void> tell_after(ActionTelling telling, UserAction action, bool succeeded);

void forget_task_updates_for_tests();

}  // namespace nolm::bots
