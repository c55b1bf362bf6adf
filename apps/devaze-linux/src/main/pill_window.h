#pragma once
// The pill, the small window that stands in for the panel while it is
// closed: whether it is open, its native window, its last content size,
// the attention look after a ring and the quiet spell that takes its
// extras away.

#include <cstdint>

#include "main/shell.h"
#include "main/timer.h"

namespace nolm::devaze {

struct PillWindow {
  bool open = false;
  NativeWindow window = 0;  // 0 when unknown
  float w = 260, h = 40;
  // Shown from each ring until 2 seconds after the newest one: a timer ends
  // it only while no newer ring has counted.
  bool attention = false;
  std::uint64_t attention_count = 0;
  Timer attention_timer;
  // A quiet spell on the pill takes the hover look and the open list away:
  // only the wait of the last schedule (or of none since) acts.
  std::uint64_t idle_count = 0;
};

}  // namespace nolm::devaze
