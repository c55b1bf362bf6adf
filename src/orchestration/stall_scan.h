#pragma once
// Which bot tasks have stalled: a task that runs nothing, asks the user
// nothing and has sat unchanged two minutes, with its pull request ready
// (a ready stall) or waiting on something else (a waiting stall), or at once
// when its pull request needs a fix and was listed after the task's last
// change. Each scan pushes every bot's stall list when it changed and hands
// its stalls to one watcher pass.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "bots/bot_list.h"
#include "git/pr_mark.h"
#include "git/task_facts.h"
#include "json/codec.h"
#include "records/session_index_item.h"
#include "stalls/stall_state.h"
#include "stalls/stall_tracker.h"

namespace nolm::events {
class EventSink;
}
namespace nolm::runtime {
class Clock;
}

namespace nolm::orchestration {

namespace asio = boost::asio;

inline constexpr int64_t kStallThresholdMs = 120000;
inline constexpr std::chrono::milliseconds kStallScanPeriod = std::chrono::seconds(15);
inline constexpr std::chrono::milliseconds kStallWakeSettle = std::chrono::milliseconds(300);

enum class StallKind : uint8_t { Waiting, Ready };
NOLM_JSON_ENUM(StallKind, "StallKind", {"waiting", StallKind::Waiting}, {"ready", StallKind::Ready})

struct StallRow {
  std::string key;
  StallKind kind = StallKind::Waiting;
  bool checking = false;
  int64_t since = 0;
  std::optional<std::string> need;
  std::optional<github::PrMark> pr;
  records::SessionIndexItem item;
  std::optional<std::string> machine;
  bool offline = false;
  std::optional<std::string> repo;
};
NOLM_JSON_RECORD(StallRow, "StallRow", field("key", &StallRow::key), field("kind", &StallRow::kind),
                 field("checking", &StallRow::checking), field("since", &StallRow::since),
                 field("need", &StallRow::need), field("pr", &StallRow::pr),
                 field("item", &StallRow::item), field("machine", &StallRow::machine),
                 field("offline", &StallRow::offline), field("repo", &StallRow::repo))

struct BotStalls {
  std::string bot_id;
  std::string chat_id;
  std::vector<StallRow> rows;
  uint32_t tasks = 0;
  std::vector<stalls::FixAsk> fixes;
  std::vector<std::string> judged;
};
NOLM_JSON_RECORD(BotStalls, "BotStalls", field("botId", &BotStalls::bot_id),
                 field("chatId", &BotStalls::chat_id), field("rows", &BotStalls::rows),
                 field("tasks", &BotStalls::tasks), field("fixes", &BotStalls::fixes),
                 field("judged", &BotStalls::judged))

// A stall handed from a scan to the watcher.
struct StallCandidate {
  records::SessionIndexItem item;
  bool pr = false;
  uint64_t pr_number = 0;
  bool ready = false;
  std::string status;
  std::optional<std::string> problem;
  std::optional<stalls::RemoteMachine> machine;
};

// A bot with the ids of its chats, oldest first (the last is its current
// chat).
struct ScanBot {
  bots::Bot bot;
  std::vector<std::string> chats;
};

struct StallInputs {
  std::vector<records::SessionIndexItem> sessions;
  std::vector<ScanBot> bots;
  std::vector<std::string> owed;
};

// The sessions by the parent they are listed under, built once for all
// the bots of a scan.
class TaskTree {
 public:
  explicit TaskTree(const std::vector<records::SessionIndexItem>& sessions);
  // The tasks below the chats, depth first, each level newest first.
  std::vector<records::SessionIndexItem> below(const std::vector<std::string>& chats) const;

 private:
  std::map<std::string, std::vector<const records::SessionIndexItem*>> children_;
};

// The tasks below the chats, depth first, each level newest first.
std::vector<records::SessionIndexItem> bot_tasks(
    const std::vector<records::SessionIndexItem>& sessions, const std::vector<std::string>& chats);
std::vector<records::SessionIndexItem> all_bot_tasks(const StallInputs& inputs);

// "merged", "conflict", "draft", "unknown", "unstable", "blocked", "behind",
// "ready", "checksRunning", "checksFailing", "changesRequested",
// "needsReview".
std::string pr_status(const github::PrMark& pr);

// A task with its facts and, for a task on another machine, that machine.
struct ScanTask {
  git::TaskFacts facts;
  std::optional<stalls::RemoteMachine> machine;
};
struct StallFix {
  std::string status;
  std::string problem;
};
struct BuiltRow {
  StallRow row;
  std::optional<StallFix> fix;
};
// Rows in since order; `ready_since` is kept for every task.
std::vector<BuiltRow> build_stall_rows(const std::vector<ScanTask>& tasks,
                                       std::map<std::string, int64_t>& ready_since, int64_t now);

bool fix_is_stale(const stalls::FixAsk& fix, const github::PrMark& pr);

asio::awaitable<StallInputs> gather_stall_inputs();

// One scan; never fails.
asio::awaitable<void> scan_stalls(events::EventSink& sink, runtime::Clock& clock);

// Scans forever: `period` after the last scan ends, or `settle` after the
// stall wake-up.
asio::awaitable<void> run_stall_scanner(events::EventSink& sink, std::chrono::milliseconds period,
                                        std::chrono::milliseconds settle, runtime::Clock& clock);

// The facts a parent machine's poll carries: those of the asked children
// still here and of every live session below them, built as a scan builds
// a local task's, then those reported by other machines of tasks below any
// session already included (each session once), marked with their machine.
asio::awaitable<std::vector<nlohmann::json>> parent_poll_facts(std::vector<std::string> children);

// The stall lists last pushed, one a bot.
asio::awaitable<std::vector<nlohmann::json>> last_bot_stalls();

}  // namespace nolm::orchestration
