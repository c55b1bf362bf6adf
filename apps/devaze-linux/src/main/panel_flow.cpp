// Opening, summoning and hiding the panel, the pill that stands in for it,
// and the small timers around both.
#include <algorithm>

#include "base/log.h"
#include "main/model.h"

namespace nolm::devaze {

namespace {

// The sizes the windows open at. Later sizes come through resize_devaze_window, which stores the
// pill's so that sync_pill can place it again without losing its fitted size.
constexpr float kPillWidth = 260, kPillHeight = 40;
constexpr float kPanelWidth = 544, kPanelHeight = 128;

}  // namespace

// A selection counts only while its key is still waiting. With keys a and b and b selected, this
// gives b's first row; once b is gone it gives a's, though the stale key stays stored. Null when
// nothing waits or the group has no rows.
const AskEntry* Devaze::front_request() const {
  const auto keys = ordered_group_keys();
  if (keys.empty()) return nullptr;
  std::string key = keys.front();
  if (selected_request_key &&
      std::find(keys.begin(), keys.end(), *selected_request_key) != keys.end())
    key = *selected_request_key;
  auto rows = groups.rows_of_group(key);
  return rows.empty() ? nullptr : rows.front();
}

bool Devaze::has_idle_summary() const {
  return !panel.open && !capture.has_value() && ordered_group_keys().empty() &&
         !done_list.activity_sessions.empty();
}

// Brings the pill window in line with the state, so it can be called again at no harm. Call it
// after a change to the panel, the capture, the waiting groups or the reports.
void Devaze::sync_pill() {
  const bool something = !ordered_group_keys().empty() || !done_list.activity_sessions.empty();
  const bool should_open = something && !panel.open && !capture.has_value();
  // Done before the early returns, so that Enter and Escape are offered or withdrawn even when the
  // pill itself does not change.
  sync_prompt_keys(has_idle_summary());
  if (should_open && pill.open) {
    // Re-placed for a placement change; the view refits its size.
    resize_devaze_window(OwnWindow::Pill, pill.w, pill.h);
    redraw();
    return;
  }
  if (!should_open && !pill.open) return;
  if (should_open) {
    window_shown = true;
    pill.w = kPillWidth;
    pill.h = kPillHeight;
    ScreenInfo screen = shell.screen ? shell.screen() : ScreenInfo{};
    std::optional<NativeWindow> opened;
    if (shell.open)
      opened = shell.open(OwnWindow::Pill,
                          window_bounds(screen, prefs.placement, kPillWidth, kPillHeight, true));
    // A failed open leaves pill.open false, so the next call tries again.
    if (!opened) return;
    pill.open = true;
    pill.window = *opened;
    redraw();
    return;
  }
  pill.open = false;
  pill.window = 0;
  // Hover state must not outlive the window: a leftover pointer_inside would make the idle timer
  // skip its reset.
  hover.peek_hover = false;
  hover.pointer_inside = false;
  done_list.hovered = false;
  done_list_open = false;
  if (shell.close) shell.close(OwnWindow::Pill);
}

void Devaze::resize_devaze_window(OwnWindow window, float w, float h) {
  const bool open = window == OwnWindow::Pill ? pill.open : panel.open;
  if (!open) return;
  ScreenInfo screen = shell.screen ? shell.screen() : ScreenInfo{};
  // With a work area 700 high, a request for 900 becomes 700, and the pill stores the capped
  // value.
  h = std::min(h, work_area_height(screen));
  if (window == OwnWindow::Pill) {
    pill.w = w;
    pill.h = h;
  }
  if (shell.place) shell.place(window, window_bounds(screen, prefs.placement, w, h, window_shown));
}

void Devaze::forget_seen_waiting() {
  done_list.forget_seen();
  // Makes a running idle timer stale, since its callback compares the count it captured with this
  // one.
  ++pill.idle_count;
  redraw();
}

void Devaze::open_panel() {
  if (panel.open) return;
  // Coming back from a capture continues the same visit, so the seen sessions are kept; the flag
  // is used up here.
  if (!std::exchange(panel.closing_for_capture, false)) {
    forget_seen_waiting();
  }
  if (link) {
    link->push(RefreshSessions{});
    call_app_command(link, "devaze_opened", object());
  }
  if (std::holds_alternative<target::NewTask>(target)) {
    load_projects_and_agents();
  } else if (auto* existing = std::get_if<target::Existing>(&target);
             existing &&
             std::any_of(session_list.begin(), session_list.end(),
                         [&](const Session& s) { return s.sessionId == existing->session_id; })) {
    // Kept.
  } else {
    // The old target no longer holds, so the remembered session is taken if visible, else the
    // first visible one. With A and B visible, a stored B gives B and a stored C gives A; with
    // none visible it becomes a new task.
    auto visible = visible_sessions(std::chrono::system_clock::now());
    if (visible.empty()) {
      select_session(std::nullopt);
    } else {
      std::string pick = visible.front()->sessionId;
      if (auto last = read_pref_text("lastSession")) {
        for (const Session* s : visible)
          if (s->sessionId == *last) pick = *last;
      }
      select_session(pick);
    }
  }
  draft.composer_hint = composer_hint_for(prefs.key);
  sync_answer_state(front_request());
  window_shown = true;
  ScreenInfo screen = shell.screen ? shell.screen() : ScreenInfo{};
  std::optional<NativeWindow> opened;
  if (shell.open)
    opened = shell.open(OwnWindow::Panel,
                        window_bounds(screen, prefs.placement, kPanelWidth, kPanelHeight, true));
  if (!opened) {
    log_line("devaze: could not open the panel");
    return;
  }
  NativeWindow previous = 0;
  // Keeps the window that had the keyboard, so that hide_panel can give it back.
  if (*opened != 0 && shell.take_foreground) previous = shell.take_foreground(*opened);
  panel.open = true;
  panel.window = *opened;
  panel.previous_foreground = previous;
  panel.settings_open = false;
  // The card takes the keyboard only when it is in front of the composer.
  composer.focus_request = offered_request() ? 2 : 0;
  redraw();
  // Runs after panel.open is set, which is what makes the pill close.
  sync_pill();
}

// Asks the desktop app for its selected session first and opens the panel in the callback. A
// failed or late answer still opens it, with the target open_panel settles on.
void Devaze::summon_panel() {
  if (summon.pending || panel.open || !link) return;
  auto slot = call_app_command(link, "selected_session", object());
  summon.pending = true;
  auto finish = [this, alive = std::weak_ptr<bool>(alive_)](AppAnswer answer) {
    auto a = alive.lock();
    if (!a || !*a) return;
    summon.pending = false;
    if (answer.ok && answer.value.kind() == json::Value::Kind::String) {
      const std::string id = answer.value.as_string();
      // A session the list already holds is selected now; an unknown id is kept in summon.wanted.
      if (std::any_of(session_list.begin(), session_list.end(),
                      [&](const Session& s) { return s.sessionId == id; }))
        select_session(id);
      else
        summon.wanted = id;
    }
    open_panel();
    // Taken after open_panel, which may select a session itself and raise the generation; an
    // earlier value would already look outdated.
    if (summon.wanted) summon.wanted_generation = target_generation;
    if (std::exchange(summon.dictate_after_open, false)) start_dictation();
  };
  // Without timers and posting there is no way to wait, so the panel opens at once as if no answer
  // came.
  if (!host.after || !host.post) {
    finish(AppAnswer::failure(kNoAnswer));
    return;
  }
  await_app_answer(host, slot, timings.selected_session_limit, std::move(finish));
}

void Devaze::hide_panel() {
  summon.wanted.reset();
  if (dictation.phase == Dictation::Starting || dictation.phase == Dictation::Recording)
    cancel_dictation();
  // These copies are taken before the fields are cleared below; the foreground check and the close
  // still need them.
  const bool had_panel = panel.open;
  const NativeWindow panel_window = panel.window;
  const NativeWindow previous = std::exchange(panel.previous_foreground, 0);
  sending.confirmation.reset();
  status_message.reset();
  selected_request_key.reset();
  hover.peek_open = false;
  panel.window = 0;
  panel.open = false;
  panel.show_waiting_list = false;
  panel.settings_open = false;
  composer.task_list_open = false;
  composer.open_menu = 255;
  redraw();
  // Only while the panel still holds the keyboard: a window that took it
  // meanwhile keeps it.
  if (previous != 0 && panel_window != 0 && shell.foreground && shell.take_foreground &&
      shell.foreground() == panel_window)
    shell.take_foreground(previous);
  if (had_panel && shell.close) shell.close(OwnWindow::Panel);
  // A panel closed for a capture is expected back, so the reports and their quiet spell are left
  // alone.
  if (!panel.closing_for_capture) {
    const bool while_open = std::exchange(done_list.came_while_open, false);
    if (ordered_group_keys().empty()) done_list.seen.clear();
    if (!done_list.activity_sessions.empty()) {
      // Reports that came while the panel was open get their attention signal now that it is gone.
      if (while_open) ring_attention();
      schedule_idle_reset();
    }
  }
  sync_pill();
}

// were_waiting is the state before the event, compared here with the state after it, so the branch
// below runs only when the last waiting group has gone.
void Devaze::after_app_event(bool arrived, bool were_waiting) {
  const bool open = panel.open;
  if (arrived) {
    if (!open) ring_attention();
    forget_seen_waiting();
  }
  const size_t waiting = ordered_group_keys().size();
  if (were_waiting && waiting == 0) {
    if (!open) {
      done_list.seen.clear();
      if (!done_list.activity_sessions.empty()) schedule_idle_reset();
    } else if (!sending.confirmation && !composer_in_use() && !composer.task_list_open) {
      // Reached only when no confirmation, composer work or open task list would be cut off.
      hide_panel();
    }
  }
  if (waiting <= 1 && panel.show_waiting_list) {
    panel.show_waiting_list = false;
    redraw();
  }
  sync_answer_state(front_request());
  sync_pill();
}

// No id means a new task, which leaves the stored lastSession as it was.
void Devaze::select_session(std::optional<std::string> session_id) {
  if (session_id) write_pref_text("lastSession", *session_id);
  if (session_id) {
    target = target::Existing{*session_id};
  } else {
    target = target::NewTask{};
    composer.task_list_open = false;
  }
  // Lets work begun for the earlier target notice that the choice has moved on.
  ++target_generation;
  composer.open_menu = 255;
  redraw();
  if (!session_id) load_projects_and_agents();
}

void Devaze::dismiss_done() {
  done_list.dismiss_done();
  hover.pointer_inside = false;
  hover.hover_highlight = false;
  done_list.hovered = false;
  done_list_open = false;
  redraw();
}

// The target is set before opening, so open_panel keeps it as long as the session list holds that
// id.
void Devaze::open_session(const std::string& session_id) {
  dismiss_done();
  sync_pill();
  select_session(session_id);
  open_panel();
}

void Devaze::show_activity_session(const std::string& session_id) {
  dismiss_done();
  sync_pill();
  show_in_desktop(session_id);
}

void Devaze::show_in_desktop(const std::string& session_id) {
  if (!link) return;
  auto slot = call_app_command(link, "show_session",
                               object({{"sessionId", json::Value::string(session_id)}}));
  // The command has already gone out; without timers its answer is simply not followed and the
  // panel stays as it is.
  if (!host.after || !host.post) return;
  await_app_answer(host, slot, timings.answer_limit,
                   [this, alive = std::weak_ptr<bool>(alive_)](AppAnswer answer) {
                     auto a = alive.lock();
                     if (!a || !*a) return;
                     if (!answer.ok) {
                       status_message = answer.error;
                       redraw();
                       return;
                     }
                     // Hides only on success, because hide_panel clears the status message that a
                     // failure needs to show.
                     hide_panel();
                   });
}

void Devaze::set_peek_hover(bool hovering) {
  hover.peek_hover = hovering;
  // Counted on leaving too. Enter, leave, enter gives 1, 2, 3: the first timer finds 3 instead of
  // 1 and does nothing, so the pointer must rest for the full delay.
  const std::uint64_t seen = ++hover.peek_count;
  if (!hovering) return;
  later(timings.hover_open, [this, seen] {
    if (!hover.peek_hover || hover.peek_count != seen || panel.open) return;
    hover.peek_open = true;
    summon_panel();
  });
}

// The highlight comes on at once but goes off after a delay, and a return within that delay raises
// the count and keeps it. Leaving also restarts the quiet spell.
void Devaze::set_pointer_inside(bool inside) {
  hover.pointer_inside = inside;
  const std::uint64_t seen = ++hover.pointer_count;
  const bool activity = done_list.has_list();
  if (inside && activity) hover.hover_highlight = true;
  redraw();
  if (inside) return;
  schedule_idle_reset();
  if (!activity) return;
  later(timings.pointer_leave, [this, seen] {
    if (hover.pointer_count != seen) return;
    hover.hover_highlight = false;
    redraw();
  });
}

void Devaze::set_done_hovered(bool hovered) {
  done_list.hovered = hovered;
  if (hovered) {
    // Coming back before the delay ends keeps the list open.
    done_list.leave_timer.stop();
    if (done_list.has_list()) done_list_open = true;
    redraw();
    return;
  }
  done_list.leave_timer.start(host, timings.pointer_leave, [this] {
    done_list_open = false;
    redraw();
  });
}

// Each call restarts the wait, as only the latest count passes. If the pointer, panel, capture or
// a request blocks the reset when the timer fires, it is not started again here; a later event
// such as the pointer leaving does that.
void Devaze::schedule_idle_reset() {
  const std::uint64_t seen = ++pill.idle_count;
  later(timings.idle_reset, [this, seen] {
    if (pill.idle_count != seen || hover.pointer_inside || panel.open || capture.has_value() ||
        !ordered_group_keys().empty())
      return;
    idle_reset();
  });
}

void Devaze::idle_reset() {
  // The quiet spell ends the reports with their texts and tasks.
  done_list.dismiss_done();
  hover.pointer_inside = false;
  hover.hover_highlight = false;
  redraw();
  // With the reports dismissed and nothing waiting, this closes the pill.
  sync_pill();
}

void Devaze::ring_attention() {
  // Only the sound is held back while the app is in front; the attention look is shown either way.
  if (!(shell.foreground_is_app && shell.foreground_is_app())) play(Sound::Attention);
  pill.attention = true;
  const std::uint64_t ring = ++pill.attention_count;
  redraw();
  pill.attention_timer.start(host, timings.attention_hold, [this, ring] {
    if (pill.attention_count != ring) return;
    pill.attention = false;
    redraw();
  });
}

// With the panel open, a tap first clears a confirmation and otherwise toggles dictation; with it
// closed, a tap summons.
void Devaze::on_summon_tap() {
  if (panel.open) {
    if (sending.confirmation) {
      sending.confirmation.reset();
      ++sending.confirmation_generation;
      sending.flash_timer.stop();
      redraw();
      return;
    }
    toggle_dictation();
    return;
  }
  if (!summon.pending) {
    summon_panel();
  } else {
    // While the summon waits for its answer, a second tap asks for dictation once the panel opens
    // and a third takes that back.
    summon.dictate_after_open = !summon.dictate_after_open;
  }
}

void Devaze::on_prompt_key(bool enter) {
  // Checked again here because the state may have changed since the keys were offered.
  if (!has_idle_summary()) return;
  if (!enter) {
    dismiss_done();
    sync_pill();
    return;
  }
  if (done_list.activity_sessions.empty()) return;
  // Copied before dismiss_done takes the reports away.
  const std::string last = done_list.activity_sessions.back();
  dismiss_done();
  sync_pill();
  show_in_desktop(last);
}

}  // namespace nolm::devaze
