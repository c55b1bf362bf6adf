#pragma once
// A scroll position that the model keeps rather than the window: an element
// that tracks one scrolls by it, and the layout and the wheel move it.

#include <memory>

namespace nolm::devaze::view {

struct ScrollState {
  float offset = 0;        // clamped to the content by each layout
  bool to_bottom = false;  // the next layout scrolls to the end, once
  void scroll_to_bottom() { to_bottom = true; }
};

inline std::shared_ptr<ScrollState> new_scroll_state() { return std::make_shared<ScrollState>(); }

}  // namespace nolm::devaze::view
