#pragma once
// Where the pointer rests on the overlay and the looks that follow it:
// resting on the pill opens the panel, the pointer inside the pill
// highlights its reports until a moment after it leaves, and the task
// screen's microphone and camera show their hints while under it.

#include <cstdint>

namespace nolm::devaze {

struct HoverState {
  // Resting on the pill; the wait opens the panel once it has lasted with no
  // newer hover (the count moved on), and the panel so opened offers its
  // card over the composer.
  bool peek_hover = false;
  std::uint64_t peek_count = 0;
  bool peek_open = false;
  // The pointer inside the pill, and the highlight of its reports that the
  // wait after the last leave takes away.
  bool pointer_inside = false;
  std::uint64_t pointer_count = 0;
  bool hover_highlight = false;
  // The task screen's: the microphone and the camera under the pointer, and
  // the capsule's recording time that the microphone shows.
  bool mic = false;
  bool capture_hint = false;
  bool capsule_timer = false;
};

}  // namespace nolm::devaze
