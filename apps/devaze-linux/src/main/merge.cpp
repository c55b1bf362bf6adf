// Merging a waiting task's pull request from the pill's done list, and the
// settings menu's placement and mode.
#include "main/model.h"

namespace nolm::devaze {

void Devaze::start_merge_choice(const std::string& task_id) {
  MergeState& state = done_list.merges[task_id];
  if (state.merging) return;
  state.error.reset();
  state.choosing = true;
  redraw();
}

void Devaze::cancel_merge_choice(const std::string& task_id) {
  auto it = done_list.merges.find(task_id);
  if (it == done_list.merges.end()) return;
  it->second.choosing = false;
  redraw();
}

void Devaze::merge_pr(const std::string& session_id, const std::string& task_id,
                      const std::string& method) {
  const WaitingTask* task = done_list.find_task(session_id, task_id);
  if (!task || !task->pr) return;
  if (auto it = done_list.merges.find(task_id); it != done_list.merges.end() && it->second.merging)
    return;
  if (!link || !host.after || !host.post) return;
  MergeState& state = done_list.merges[task_id];
  state.error.reset();
  state.choosing = false;
  state.merging = true;
  redraw();
  // The repository's main checkout: the task's session's project when it is
  // listed, else the task's own.
  std::string cwd = task->projectPath;
  for (const Session& s : session_list)
    if (s.sessionId == task->id) cwd = s.projectPath;
  auto slot = call_app_command(link, "merge_pr",
                               object({{"cwd", json::Value::string(cwd)},
                                       {"number", json::Value::unsigned_number(task->pr->number)},
                                       {"method", json::Value::string(method)},
                                       {"settle", json::Value::string(task_id)}}));
  // No limit: a merge takes as long as the host and the settling take, and
  // a time-out would call a merge still under way a failure. The link's end
  // settles it.
  await_app_answer(
      host, slot,
      [this, alive = std::weak_ptr<bool>(alive_), session_id, task_id](AppAnswer answer) {
        auto a = alive.lock();
        if (!a || !*a) return;
        MergeState& state = done_list.merges[task_id];
        if (!answer.ok) {
          state.error = answer.error == kNoAnswer ? std::string(kDropped) : answer.error;
          state.choosing = false;
          state.merging = false;
          redraw();
          return;
        }
        done_list.remove_task(session_id, task_id);
        if (done_list.activity_sessions.empty()) {
          hover.pointer_inside = false;
          hover.hover_highlight = false;
          done_list.hovered = false;
          done_list_open = false;
        }
        redraw();
        sync_pill();
      });
}

void Devaze::set_placement(Placement value) { prefs.placement = value; }

void Devaze::choose_placement(Placement value) {
  (void)write_placement_pref(value == Placement::Bottom);
  // The edge it is at already: stored again, and the panel stays as it is.
  if (prefs.placement == value) return;
  set_placement(value);
  redraw();
  // Back at the chosen edge, the chosen one too; the reopened panel starts
  // with the menu shut.
  hide_panel();
  summon_panel();
}

void Devaze::set_mode(Mode value) {
  (void)write_devaze_pref("mode",
                          json::Value::string(value == Mode::Compact ? "compact" : "expanded"));
  prefs.mode = value;
  panel.settings_open = false;
  redraw();
}

}  // namespace nolm::devaze
