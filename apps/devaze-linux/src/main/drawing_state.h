#pragma once
// Drawing on the screen while dictating: the drawing that waits for its
// commit, as the model keeps it. Qt-free.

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

}  // namespace nolm::devaze
