#pragma once
// The sessions' finished reports that the pill's done list shows: which
// sessions reported, most recent last, with their notes and task rows,
// which of them the user could already see, the list's hover and each
// task's pull-request merge. Qt-free.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "main/timer.h"
#include "server/parent_lines.h"

namespace nolm::devaze {

// A task's pull-request merge: the choice of method shown, a request in
// flight, the error of the last attempt.
struct MergeState {
  std::optional<std::string> error;
  bool choosing = false;
  bool merging = false;
  friend bool operator==(const MergeState&, const MergeState&) = default;
};

struct DoneListState {
  std::vector<std::string> activity_sessions;  // most recent last
  std::map<std::string, std::string> activity_texts;
  std::map<std::string, std::vector<WaitingTask>> activity_tasks;
  // The reports that came while the user could see them (panel open or a
  // request pending): opening the panel takes them off the pill.
  std::set<std::string> seen;
  bool came_while_open = false;
  // The pointer on the done list opens it (`Devaze::done_list_open`); the
  // timer closes it a moment after the pointer leaves.
  bool hovered = false;
  Timer leave_timer;
  // By task id; an entry outlives its merged task.
  std::map<std::string, MergeState> merges;

  // A session's report, moved to the end; its note and rows replace the
  // ones before only when it has them.
  void record(WaitingUpdate update, bool seen_now);
  // The sessions seen leave with their notes and rows.
  void forget_seen();
  // A session that was messaged leaves.
  void forget(const std::string& session_id);
  // A merged task leaves its session's rows, and the session the list when
  // that was its last row.
  void remove_task(const std::string& session_id, const std::string& task_id);
  void dismiss_done();
  // More than one report or some task row: a list to open on hover.
  bool has_list() const;
  const WaitingTask* find_task(const std::string& session_id, const std::string& task_id) const;

 private:
  // The notes and rows of sessions no longer listed go.
  void drop_unlisted();
};

}  // namespace nolm::devaze
