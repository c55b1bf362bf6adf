// The screen capture: a placeholder piece in the composer, the own windows
// out of the picture for the grab, the capture window on which the user
// picks a region and draws, then the cut, the save, the flight into the
// pill or panel and the settled piece. The panel closed for the capture
// reopens whatever the outcome.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <utility>

#include "base/unicode.h"
#include "main/model.h"

namespace nolm::devaze {

// Takes a record of the open windows and the foreground, then hides what it lists through
// show_own_windows. The order matters: restore_own_windows works from this record alone, and the
// foreground has to be read before hiding can change it.
HiddenWindows Devaze::hide_own_windows() {
  HiddenWindows hidden;
  // Panel, ink layer, pill: the order they are hidden and shown again in.
  if (panel.open) hidden.windows.push_back(OwnWindow::Panel);
  hidden.ink = ink_overlay_window && shell.ink_shown;
  if (pill.open) hidden.windows.push_back(OwnWindow::Pill);
  hidden.previous_foreground = shell.foreground ? shell.foreground() : 0;
  // A foreground of 0 means none is known, so it is ruled out first; otherwise it would equal a
  // panel or pill whose own handle is 0.
  hidden.own_foreground = hidden.previous_foreground != 0 &&
                          ((panel.open && hidden.previous_foreground == panel.window) ||
                           (pill.open && hidden.previous_foreground == pill.window));
  show_own_windows(hidden, false);
  return hidden;
}

// One routine for both directions keeps the order the same whether hiding or showing. A window
// missing from the record is left as it is, so showing never brings up one that was closed before.
void Devaze::show_own_windows(const HiddenWindows& hidden, bool shown) {
  auto listed = [&hidden](OwnWindow w) {
    return std::find(hidden.windows.begin(), hidden.windows.end(), w) != hidden.windows.end();
  };
  if (listed(OwnWindow::Panel) && shell.set_shown) shell.set_shown(OwnWindow::Panel, shown);
  // Called without testing the callback: hide_own_windows and restore_own_windows set the ink flag
  // only after finding shell.ink_shown present.
  if (hidden.ink) shell.ink_shown(shown);
  if (listed(OwnWindow::Pill) && shell.set_shown) shell.set_shown(OwnWindow::Pill, shown);
}

void Devaze::restore_own_windows(const HiddenWindows& hidden) {
  // The ink layer comes back only while it is still open.
  HiddenWindows back = hidden;
  back.ink = hidden.ink && ink_overlay_window && shell.ink_shown;
  show_own_windows(back, true);
  // The foreground is taken back only if one of the overlay's own windows held it; one that
  // belonged to another program is left alone.
  if (hidden.own_foreground && shell.take_foreground)
    shell.take_foreground(hidden.previous_foreground);
}

void Devaze::raise_topmost(OwnWindow window) {
  if (shell.raise) shell.raise(window);
}

// Refused while a capture runs or a dictation is starting or transcribing. A running recording is
// allowed and goes on: only the words so far are cut off. Control then passes to capture_task, and
// each way out from there ends in finish_capture.
void Devaze::start_capture() {
  if (capture) return;
  if (dictation.phase == Dictation::Starting || dictation.phase == Dictation::Transcribing) return;
  const bool was_dictating = dictation.phase == Dictation::Recording;
  // The placeholder comes first because its id ties the rest together: cut_dictation inserts the
  // words before it, and finish_capture_task settles it by the same id.
  const uint64_t piece_id = add_placeholder_piece(draft);
  capture = CaptureRecord{};
  capture->piece_id = piece_id;
  // The words said so far go in ahead of the picture.
  if (was_dictating) capture->transcript_task = cut_dictation(piece_id);
  capture->was_dictating = was_dictating;
  // Noted before hide_panel below; finish_capture decides by this note whether to open the panel
  // again.
  capture->reopen_panel = panel.open;
  panel.show_waiting_list = false;
  // The pill's Escape would be withheld from the capture window.
  sync_prompt_keys(has_idle_summary());
  redraw();
  HiddenWindows hidden;
  // Without a dictation an open panel is really closed, and `hidden` stays empty, so the restore
  // after the grab shows nothing and finish_capture reopens the panel. In the other cases the
  // windows are only hidden and return right after the grab.
  if (panel.open && !was_dictating) {
    panel.closing_for_capture = true;
    hide_panel();
  } else {
    hidden = hide_own_windows();
  }
  // With no timer to wait on, the grab runs at once instead of after the settling time.
  if (!host.after) {
    capture_task(std::move(hidden));
    return;
  }
  // The lambda is mutable because it moves the window record out, which makes it good for a single
  // run.
  later(timings.capture_settle,
        [this, hidden = std::move(hidden)]() mutable { capture_task(std::move(hidden)); });
}

void Devaze::capture_task(HiddenWindows hidden) {
  const ScreenInfo screen = shell.screen ? shell.screen() : ScreenInfo{};
  std::optional<CaptureImage> shot;
  if (auto size = display_pixels(screen); size && shell.grab)
    shot = shell.grab(0, 0, size->first, size->second);
  // Comes before the check of the shot, so the windows return after a failed grab too.
  restore_own_windows(hidden);
  if (!shot) {
    status_message = "Couldn't read the screen.";
    redraw();
    finish_capture(std::nullopt);
    return;
  }
  CaptureState view;
  // Rendered before the next line moves the pixels out of `shot`.
  view.display = shell.render_image ? shell.render_image(*shot) : nullptr;
  view.image = std::move(*shot);
  view.scale = screen_scale(screen);
  capture_view = std::move(view);
  std::optional<NativeWindow> opened;
  if (shell.open_capture) opened = shell.open_capture(primary_display_bounds(screen));
  // Without a capture window the user could never choose or cancel, so the capture ends here as if
  // cancelled; finish_capture also clears the view stored above.
  if (!opened) {
    finish_capture(std::nullopt);
    return;
  }
  NativeWindow previous = 0;
  if (*opened != 0 && shell.take_foreground) previous = shell.take_foreground(*opened);
  if (auto& record = capture) {
    record->overlay_hwnd = *opened;
    if (*opened != 0) record->previous_foreground = previous;
    if (record->was_dictating && panel.open) raise_topmost(OwnWindow::Panel);
  }
  redraw();
}

void Devaze::capture_update(const std::function<void(CaptureState&)>& edit) {
  if (!capture_view) return;
  edit(*capture_view);
  redraw();
}

// The result tells the caller whether the key was used. Cancel and Confirm go through after_event
// because capture_chosen closes the capture window, which should not happen in the middle of
// handling its key.
bool Devaze::capture_key_pressed(const std::string& key, bool control) {
  if (!capture_view) return false;
  switch (capture_key(*capture_view, key, control)) {
    case CaptureKeyResult::None:
      return false;
    case CaptureKeyResult::Cancel:
      after_event([this] { capture_chosen(false); });
      return true;
    case CaptureKeyResult::Confirm:
      after_event([this] { capture_chosen(true); });
      return true;
    case CaptureKeyResult::Handled:
      redraw();
      return true;
  }
  return false;
}

// The view is moved out and cleared first, so a second choice, such as Confirm queued twice, finds
// none and returns. Confirming without a selected region ends like a cancel.
void Devaze::capture_chosen(bool use_selection) {
  if (!capture_view) return;
  CaptureState view = std::move(*capture_view);
  capture_view.reset();
  std::optional<CaptureSelection> selection;
  if (use_selection && view.selection && view.image) {
    CaptureImage cut = cut_capture(*view.image, view.strokes, *view.selection);
    // A region off the image's edge leaves nothing to save.
    if (!cut.empty()) selection = CaptureSelection{std::move(cut), *view.selection, view.scale};
  }
  finish_capture(std::move(selection));
}

void Devaze::finish_capture(std::optional<CaptureSelection> selection) {
  if (!capture) return;
  // The record leaves `capture` before any other work, so the calls below see no capture running
  // and a repeated call returns at the top.
  std::optional<CaptureRecord> taken = std::exchange(capture, std::nullopt);
  CaptureRecord& record = *taken;
  capture_view.reset();
  if (record.overlay_hwnd && shell.close_capture) shell.close_capture();
  if (record.was_dictating) {
    if (panel.open) {
      raise_topmost(OwnWindow::Panel);
      if (shell.take_foreground && panel.window != 0) shell.take_foreground(panel.window);
    }
  } else {
    // The earlier foreground window gets its place back before the panel opens; the other way
    // round it would be put in front of the panel just opened.
    if (record.previous_foreground != 0 && shell.take_foreground)
      shell.take_foreground(record.previous_foreground);
    if (record.reopen_panel) open_panel();
  }
  if (!panel.open && !done_list.activity_sessions.empty()) schedule_idle_reset();
  sync_pill();
  redraw();
  // This empty error only fills the value when there is nothing to save; finish_capture_task reads
  // the error only when a selection exists.
  Result<std::filesystem::path> saved = std::unexpected(std::string());
  if (selection) saved = save_capture(selection->image, capture_files.saving());
  finish_capture_task(std::move(saved), std::move(selection), record.piece_id,
                      std::move(record.transcript_task));
}

void Devaze::finish_capture_task(Result<std::filesystem::path> saved,
                                 std::optional<CaptureSelection> selection, uint64_t piece_id,
                                 std::optional<CompletionHandle> transcript) {
  std::optional<std::string> path;
  if (selection && !saved) {
    status_message = "Couldn't save the screenshot: " + saved.error();
  } else if (selection) {
    path = utf8_lossy(saved->string());
  }
  // Runs on each way out, with no path after a cancel or a failed save. The queued send is fired
  // last, so it meets a draft whose placeholder is already settled.
  auto settle = [this, path, piece_id] {
    settle_piece(draft, piece_id, path);
    redraw();
    fire_queued_send();
  };
  // The cut's words first, so a send queued meanwhile takes both.
  auto after_words = after_transcript(std::move(transcript), std::move(settle));
  if (!selection || !path) {
    after_words();
    return;
  }
  fly_into_panel(selection->image, selection->rect, selection->scale, std::move(after_words));
}

// `done` has to run whatever happens, since settling the piece hangs on it: at once when there is
// no flight window or timer, otherwise after the last frame.
void Devaze::fly_into_panel(const CaptureImage& image, CaptureRect rect, float scale,
                            std::function<void()> done) {
  const ScreenInfo screen = shell.screen ? shell.screen() : ScreenInfo{};
  FlightPath path =
      plan_flight(rect, scale, primary_display_bounds(screen), prefs.placement, panel.open);
  const PointRect bounds{path.start_origin.x, path.start_origin.y, path.start_size.x,
                         path.start_size.y};
  std::optional<FlightWindow> window;
  if (shell.open_flight)
    window = shell.open_flight(shell.render_image ? shell.render_image(image) : nullptr, bounds);
  if (!window || !host.after) {
    if (window && shell.close_flight) shell.close_flight(window->id);
    done();
    return;
  }
  // Each frame takes its place from the time gone by, so a late frame jumps
  // ahead instead of slowing the flight.
  struct Flight {
    FlightPath path;
    uint64_t id = 0;  // the flying window's, to close it
    std::function<void()> done;
  };
  if (window->native != 0) path.window = window->native;
  path.started = std::chrono::steady_clock::now();
  auto flight = std::make_shared<Flight>(Flight{path, window->id, std::move(done)});
  auto frame = std::make_shared<std::function<void()>>();
  *frame = [this, flight, weak = std::weak_ptr<std::function<void()>>(frame)] {
    const std::chrono::duration<float> elapsed =
        std::chrono::steady_clock::now() - flight->path.started;
    const float length = std::chrono::duration<float>(timings.flight_length).count();
    // Progress runs up to 1: with a length of 0.4 s, a frame at 0.1 s gives 0.25 and one at 0.5 s
    // is capped to 1. A length of zero goes straight to 1 and avoids the division.
    const float t = length > 0 ? std::min(elapsed.count() / length, 1.0f) : 1.0f;
    if (flight->path.window && shell.place_flight)
      shell.place_flight(flight->id, flight_frame(flight->path, t));
    if (t < 1) {
      if (auto next = weak.lock()) later(timings.flight_step, [next] { (*next)(); });
      return;
    }
    if (shell.close_flight) shell.close_flight(flight->id);
    if (auto d = std::exchange(flight->done, nullptr)) d();
  };
  (*frame)();
}

}  // namespace nolm::devaze
