// Drawing on the screen while dictating: the ink session made when
// recording begins, Shift alone switching the layer between passing clicks
// through and taking the pointer, and each drawing committed 1.5 s after
// its last stroke as an image of the screen around it, placed after the
// speech before it. Two ways to show the layer: a transparent one over the
// live screen once a pill or panel was shown, else an opaque one over a
// frozen screenshot taken when Shift goes down.
#include <algorithm>
#include <climits>
#include <cmath>

#include "base/unicode.h"
#include "main/model.h"

namespace nolm::devaze {

namespace {

// The primary screen in physical pixels; none when unreadable.
std::optional<std::pair<int32_t, int32_t>> screen_pixels(const Shell& shell) {
  return display_pixels(shell.screen ? shell.screen() : ScreenInfo{});
}

// Converting a float outside the target's range to an integer is undefined, so the ends are
// clamped first. NaN fails the first comparison and becomes 0. INT32_MAX rounds up to 2147483648
// as a float, so the upper test has to include equality.
int32_t saturate(float v) {
  if (!(v > float(INT32_MIN))) return v != v ? 0 : INT32_MIN;
  if (v >= float(INT32_MAX)) return INT32_MAX;
  return int32_t(v);
}

}  // namespace

void Devaze::recording_began() {
  if (ink_session) return;
  // The stored count stops at 5: values 0 to 4 show the hint and are raised by one, so the hint
  // comes with the first five sessions and not after.
  const uint32_t shown = read_pref_count("drawHints").value_or(0);
  if (shown <= 4) write_pref_count("drawHints", shown + 1);
  InkSession session;
  session.scale = screen_scale(shell.screen ? shell.screen() : ScreenInfo{});
  ink_session = std::move(session);
  draw_hint = shown < 5;
  // With no window shown yet, the layer opens only when Shift goes down, over a screenshot.
  if (!window_shown) return;
  open_ink_overlay();
  // Shift may be down already when recording begins, so its present state is read instead of
  // waiting for a change.
  if (shell.shift_alone_now && shell.shift_alone_now()) set_ink_drawing(true);
}

void Devaze::open_ink_overlay() {
  const bool live = window_shown;
  const ScreenInfo screen = shell.screen ? shell.screen() : ScreenInfo{};
  std::optional<NativeWindow> opened;
  if (shell.open_ink) opened = shell.open_ink(primary_display_bounds(screen), live);
  if (!opened) return;
  // A new layer lets clicks through unless a drawing is already on. The panel is raised afterwards
  // so that the layer doesn't cover it.
  if (shell.ink_click_through) shell.ink_click_through(!ink_session || !ink_session->drawing);
  ink_overlay_window = true;
  if (panel.open) raise_topmost(OwnWindow::Panel);
}

// In the live mode the layer stays open and only its click-through changes. In the frozen mode
// Shift down opens the layer, and Shift up closes it once nothing is left on it.
void Devaze::set_ink_drawing(bool drawing) {
  if (!ink_session) return;
  ink_session->drawing = drawing;
  redraw();
  const bool stroking = ink_session->stroke_in_progress;
  if (window_shown) {
    // A stroke keeps the pointer until the next switch.
    if (ink_overlay_window && !stroking && shell.ink_click_through)
      shell.ink_click_through(!drawing);
    return;
  }
  if (!drawing) {
    close_ink_overlay_if_idle();
    return;
  }
  // A frozen layer that is still open from an earlier press is used again, without a second
  // screenshot.
  if (ink_overlay_window) return;
  ink_start_task(hide_own_windows());
}

// The wait gives the screen time to show itself without the overlay's windows before it is
// grabbed. They come back before the checks, so they return on each path, also when the grab
// failed or Shift was let go meanwhile.
void Devaze::ink_start_task(HiddenWindows hidden) {
  later(timings.ink_settle, [this, hidden = std::move(hidden)] {
    std::optional<CaptureImage> shot;
    if (auto size = screen_pixels(shell); size && shell.grab)
      shot = shell.grab(0, 0, size->first, size->second);
    restore_own_windows(hidden);
    if (!shot || !ink_session || !ink_session->drawing) return;
    ink_session->screenshot_image = shell.render_image ? shell.render_image(*shot) : nullptr;
    ink_screenshot = std::move(*shot);
    open_ink_overlay();
  });
}

void Devaze::ink_pressed(CapturePoint at) {
  if (!ink_session || !start_ink_stroke(*ink_session, at)) return;
  redraw();
  after_event([this] { ink_drawing_started(); });
}

void Devaze::ink_moved(CapturePoint at) {
  if (!ink_session) return;
  ink_pointer_move(*ink_session, at);
  redraw();
}

void Devaze::ink_released() {
  if (!ink_session || !end_ink_stroke(*ink_session)) return;
  after_event([this] { pause_ink(); });
}

// Moving the count on cancels the commit that an earlier stroke's end had scheduled. Strokes that
// follow each other within the pause thus share one placeholder and become one image.
void Devaze::ink_drawing_started() {
  ++ink_pause_count;
  draw_hint = false;
  redraw();
  if (pending_ink) return;
  const uint64_t placeholder = add_placeholder_piece(draft);
  redraw();
  // The cut needs the placeholder's id, so the piece is added to the draft first.
  auto handle = cut_dictation(placeholder);
  pending_ink = PendingInk{placeholder, std::move(handle)};
}

void Devaze::pause_ink() {
  // Shift may have gone up during the stroke, when the switch was held back, so the click-through
  // is brought up to date here.
  if (window_shown && ink_overlay_window && shell.ink_click_through)
    shell.ink_click_through(!ink_session || !ink_session->drawing);
  // Each wait remembers its own count. If this one sees 4 and a new stroke moves the count to 5,
  // the wait finds 5 and does nothing.
  const uint64_t seen = ++ink_pause_count;
  later(timings.ink_pause, [this, seen] {
    if (ink_pause_count == seen) commit_ink();
  });
}

void Devaze::commit_ink() {
  if (!pending_ink) return;
  const PendingInk pending = *pending_ink;
  // Cleared at once, so a second call has nothing to commit and the next stroke starts a drawing
  // of its own.
  pending_ink.reset();
  std::vector<Stroke> fresh;
  if (ink_session) {
    // Takes the strokes no earlier commit has claimed and marks them. They stay in the session
    // until the image is made, so the marks keep an overlapping commit from taking them twice.
    for (const Stroke& s : ink_session->strokes) {
      if (std::find(ink_session->committed.begin(), ink_session->committed.end(), s.id) !=
          ink_session->committed.end())
        continue;
      fresh.push_back(s);
      ink_session->committed.push_back(s.id);
    }
  }
  std::optional<CaptureRect> crop;
  if (auto size = screen_pixels(shell))
    crop = ink_crop_rect(fresh, float(size->first), float(size->second));
  const bool live = window_shown;
  // A copy, because ending the session clears the stored screenshot before the deferred task runs.
  std::optional<CaptureImage> screenshot = ink_screenshot;
  HiddenWindows hidden;
  if (live && crop) hidden = hide_own_windows();
  after_event([this, hidden = std::move(hidden), crop, live, fresh = std::move(fresh),
               screenshot = std::move(screenshot), pending]() mutable {
    commit_ink_task(std::move(hidden), crop, live, std::move(fresh), std::move(screenshot),
                    pending);
  });
}

void Devaze::commit_ink_task(HiddenWindows hidden, std::optional<CaptureRect> crop, bool live,
                             std::vector<Stroke> fresh, std::optional<CaptureImage> screenshot,
                             PendingInk pending) {
  // Each path ends here exactly once, since this restores the hidden windows and settles the
  // placeholder. Everything is captured by value because the live path calls it after this method
  // has returned.
  auto finish = [this, hidden, crop, fresh, pending](std::optional<CaptureImage> image) {
    restore_own_windows(hidden);
    if (panel.open) raise_topmost(OwnWindow::Panel);
    if (ink_session) {
      auto committed = [&](uint64_t id) {
        return std::any_of(fresh.begin(), fresh.end(), [&](const Stroke& s) { return s.id == id; });
      };
      // The session may have ended meanwhile. If not, only this drawing's strokes and marks go,
      // and newer ones stay.
      std::erase_if(ink_session->strokes, [&](const Stroke& s) { return committed(s.id); });
      std::erase_if(ink_session->committed, committed);
    }
    redraw();
    close_ink_overlay_if_idle();
    std::optional<std::string> path;
    if (image) {
      // When saving fails the path stays empty, and the placeholder is settled without an image.
      auto saved = save_capture(*image, capture_files.saving());
      if (!saved) {
        status_message = "Couldn't save the drawing: " + saved.error();
        redraw();
      } else {
        path = utf8_lossy(saved->string());
      }
    }
    auto settle = [this, path, pending] {
      settle_piece(draft, pending.piece, path);
      redraw();
      fire_queued_send();
    };
    // Settling waits for the transcript of the speech before the drawing, and a queued send is
    // tried only after that.
    auto after_words = after_transcript(pending.transcript, std::move(settle));
    if (image && crop && path) {
      fly_into_panel(*image, *crop, screen_scale(shell.screen ? shell.screen() : ScreenInfo{}),
                     std::move(after_words));
      return;
    }
    after_words();
  };
  if (!crop) {
    finish(std::nullopt);
    return;
  }
  // The frozen screenshot covers the whole screen, so strokes and crop already share its
  // coordinates.
  if (!live) {
    std::optional<CaptureImage> image;
    if (screenshot) image = cut_capture(*screenshot, fresh, *crop);
    if (image && image->empty()) image.reset();
    finish(std::move(image));
    return;
  }
  later(timings.ink_settle, [this, crop, fresh, finish] {
    std::optional<CaptureImage> image;
    std::optional<CaptureImage> grabbed;
    if (shell.grab)
      grabbed =
          shell.grab(saturate(crop->x), saturate(crop->y), saturate(crop->w), saturate(crop->h));
    if (grabbed) {
      // The grabbed image starts at the crop's corner, so the strokes are shifted to match: with
      // the crop at x 400, a point at x 500 belongs at 100.
      image = cut_capture(*grabbed, offset_strokes(fresh, {crop->x, crop->y}),
                          CaptureRect{0, 0, crop->w, crop->h});
      if (image->empty()) image.reset();
    }
    finish(std::move(image));
  });
}

// Applies to the frozen layer only; the live one stays until the session ends. Strokes or a
// waiting commit keep it open because they still need the screenshot.
void Devaze::close_ink_overlay_if_idle() {
  if (window_shown || pending_ink || !ink_session || ink_session->drawing ||
      ink_session->stroke_in_progress || !ink_session->strokes.empty())
    return;
  close_ink_overlay();
  ink_session->screenshot_image.reset();
}

void Devaze::close_ink_overlay() {
  // The exchange clears the flag first, so an opened layer is closed once however often this is
  // called.
  if (std::exchange(ink_overlay_window, false) && shell.close_ink) shell.close_ink();
  ink_screenshot.reset();
}

void Devaze::end_ink_session() {
  if (!ink_session) return;
  // Makes a waiting pause stale, as its commit is done here now. The commit has to come before the
  // reset because it reads the session's strokes.
  ++ink_pause_count;
  commit_ink();
  ink_session.reset();
  draw_hint = false;
  close_ink_overlay();
  redraw();
}

}  // namespace nolm::devaze
