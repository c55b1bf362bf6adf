#pragma once
// A scroll position that the model keeps rather than the window: an element
// that tracks one scrolls by it, and the layout and the wheel move it.

#include <memory>

namespace nolm::devaze::view {

struct ScrollState {
  float offset = 0;  // clamped to the content by each layout
};

inline std::shared_ptr<ScrollState> new_scroll_state() { return std::make_shared<ScrollState>(); }

}  // namespace nolm::devaze::view
