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

int32_t saturate(float v) {
  if (!(v > float(INT32_MIN))) return v != v ? 0 : INT32_MIN;
  if (v >= float(INT32_MAX)) return INT32_MAX;
  return int32_t(v);
}

}  // namespace

void Devaze::recording_began() {
  if (ink.session) return;
  const uint32_t shown = read_pref_count("drawHints").value_or(0);
  if (shown <= 4) write_pref_count("drawHints", shown + 1);
  const ScreenInfo screen = shell.screen ? shell.screen() : ScreenInfo{};
  InkSession session;
  session.scale = screen.scale > 0 ? screen.scale : 1;
  ink.session = std::move(session);
  ink.draw_hint = shown < 5;
  if (!window_shown) return;
  open_ink_overlay();
  if (shell.shift_alone_now && shell.shift_alone_now()) set_ink_drawing(true);
}

void Devaze::open_ink_overlay() {
  const bool live = window_shown;
  const ScreenInfo screen = shell.screen ? shell.screen() : ScreenInfo{};
  std::optional<NativeWindow> opened;
  if (shell.open_ink) opened = shell.open_ink(primary_display_bounds(screen), live);
  if (!opened) return;
  if (shell.ink_click_through) shell.ink_click_through(!ink.session || !ink.session->drawing);
  ink.window_open = true;
  if (panel.open) raise_topmost(OwnWindow::Panel);
}

void Devaze::set_ink_drawing(bool drawing) {
  if (!ink.session) return;
  ink.session->drawing = drawing;
  redraw();
  const bool stroking = ink.session->stroke_in_progress;
  if (window_shown) {
    // A stroke keeps the pointer until the next switch.
    if (ink.window_open && !stroking && shell.ink_click_through) shell.ink_click_through(!drawing);
    return;
  }
  if (!drawing) {
    close_ink_overlay_if_idle();
    return;
  }
  if (ink.window_open) return;
  HiddenWindows hidden = hide_own_windows();
  later(timings.ink_settle, [this, hidden = std::move(hidden)] {
    std::optional<CaptureImage> shot;
    if (auto size = screen_pixels(shell); size && shell.grab)
      shot = shell.grab(0, 0, size->first, size->second);
    restore_own_windows(hidden);
    if (!shot || !ink.session || !ink.session->drawing || ink.window_open) return;
    ink.session->screenshot_image = shell.render_image ? shell.render_image(*shot) : nullptr;
    ink.screenshot = std::move(*shot);
    open_ink_overlay();
  });
}

void Devaze::ink_pressed(CapturePoint at) {
  if (!ink.session || !start_ink_stroke(*ink.session, at)) return;
  redraw();
  after_event([this] { ink_drawing_started(); });
}

void Devaze::ink_moved(CapturePoint at) {
  if (!ink.session) return;
  ink_pointer_move(*ink.session, at);
  redraw();
}

void Devaze::ink_released() {
  if (!ink.session || !end_ink_stroke(*ink.session)) return;
  after_event([this] { pause_ink(); });
}

void Devaze::ink_drawing_started() {
  ++ink.ink_pause_count;
  ink.draw_hint = false;
  redraw();
  if (ink.pending) return;
  const uint64_t placeholder = add_placeholder_piece(draft);
  redraw();
  auto handle = cut_dictation(placeholder);
  ink.pending = PendingInk{placeholder, std::move(handle)};
}

void Devaze::pause_ink() {
  if (window_shown && ink.window_open && shell.ink_click_through)
    shell.ink_click_through(!ink.session || !ink.session->drawing);
  const uint64_t seen = ++ink.ink_pause_count;
  later(timings.ink_pause, [this, seen] {
    if (ink.ink_pause_count == seen) commit_ink();
  });
}

void Devaze::commit_ink() {
  if (!ink.pending) return;
  const PendingInk pending = *ink.pending;
  ink.pending.reset();
  std::vector<Stroke> fresh;
  if (ink.session) {
    for (const Stroke& s : ink.session->strokes) {
      if (std::find(ink.session->committed.begin(), ink.session->committed.end(), s.id) !=
          ink.session->committed.end())
        continue;
      fresh.push_back(s);
      ink.session->committed.push_back(s.id);
    }
  }
  std::optional<CaptureRect> crop;
  if (auto size = screen_pixels(shell))
    crop = ink_crop_rect(fresh, float(size->first), float(size->second));
  std::optional<CaptureImage> screenshot = ink.screenshot;
  const bool live = window_shown;
  HiddenWindows hidden;
  if (live && crop) {
    hidden = hide_own_windows();
    if (ink.window_open && shell.ink_shown) {
      shell.ink_shown(false);
      hidden.ink = true;
    }
  }
  auto finish = [this, hidden, crop, fresh, pending](std::optional<CaptureImage> image) {
    restore_own_windows(hidden);
    if (hidden.ink && ink.window_open && shell.ink_shown) shell.ink_shown(true);
    if (panel.open) raise_topmost(OwnWindow::Panel);
    if (ink.session) {
      auto committed = [&](uint64_t id) {
        return std::any_of(fresh.begin(), fresh.end(), [&](const Stroke& s) { return s.id == id; });
      };
      std::erase_if(ink.session->strokes, [&](const Stroke& s) { return committed(s.id); });
      std::erase_if(ink.session->committed, committed);
    }
    redraw();
    close_ink_overlay_if_idle();
    std::optional<std::string> path;
    if (image) {
      auto saved = save_capture(*image, capture.saving());
      if (!saved) {
        notice = "Couldn't save the drawing: " + saved.error();
        redraw();
      } else {
        path = utf8_lossy(saved->string());
      }
    }
    auto settle = [this, path, pending] {
      settle_piece(draft, pending.piece, path);
      draft.scroll_to_bottom = true;
      redraw();
      fire_queued_send();
    };
    auto after_words = after_transcript(pending.transcript, std::move(settle));
    if (image && crop && path) {
      const ScreenInfo screen = shell.screen ? shell.screen() : ScreenInfo{};
      fly_into_panel(*image, *crop, screen.scale > 0 ? screen.scale : 1, std::move(after_words));
      return;
    }
    after_words();
  };
  if (!crop) {
    finish(std::nullopt);
    return;
  }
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
      image = cut_capture(*grabbed, offset_strokes(fresh, {crop->x, crop->y}),
                          CaptureRect{0, 0, crop->w, crop->h});
      if (image->empty()) image.reset();
    }
    finish(std::move(image));
  });
}

void Devaze::close_ink_overlay_if_idle() {
  if (window_shown || ink.pending || !ink.session || ink.session->drawing ||
      ink.session->stroke_in_progress || !ink.session->strokes.empty())
    return;
  close_ink_overlay();
  ink.session->screenshot_image.reset();
}

void Devaze::close_ink_overlay() {
  if (std::exchange(ink.window_open, false) && shell.close_ink) shell.close_ink();
  ink.screenshot.reset();
}

void Devaze::end_ink_session() {
  if (!ink.session) return;
  ++ink.ink_pause_count;
  commit_ink();
  ink.session.reset();
  ink.draw_hint = false;
  close_ink_overlay();
  redraw();
}

}  // namespace nolm::devaze
