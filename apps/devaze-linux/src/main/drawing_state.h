#pragma once
// Drawing on the screen while dictating, as the model keeps it: the ink
// session, the frozen screen behind its layer, whether the layer's window
// is open, the drawing that waits for its commit with the counter that
// lets only the last pause commit it, and the hint shown the first times.
// Qt-free.

#include <cstdint>
#include <optional>

#include "capture/capture_image.h"
#include "capture/ink_state.h"
#include "main/dictation.h"

namespace nolm::devaze {

// A drawing from its first stroke until its commit: its placeholder in the
// draft and the cut of the speech before it.
struct PendingInk {
  uint64_t piece = 0;
  std::optional<CompletionHandle> transcript;
};

struct DrawingState {
  std::optional<InkSession> session;
  std::optional<CaptureImage> screenshot;
  bool window_open = false;
  std::optional<PendingInk> pending;
  // Moved on by each pause, each new drawing and the session's end; a
  // delayed commit runs only while it still holds the value it was given.
  uint64_t ink_pause_count = 0;
  bool draw_hint = false;  // "Hold Shift to draw" is shown
};

}  // namespace nolm::devaze
