#pragma once
// The panel while it is open: its native window, the window that had the
// keyboard before the panel took it, the closing for a capture that
// reopens it, and the settings menu and waiting list it shows.

#include "main/shell.h"

namespace nolm::devaze {

struct PanelWindow {
  bool open = false;
  NativeWindow window = 0;  // 0 when unknown
  NativeWindow previous_foreground = 0;
  // Closed for a capture: the close and the reopening leave the reports
  // as they are.
  bool closing_for_capture = false;
  bool settings_open = false;
  bool show_waiting_list = false;
};

}  // namespace nolm::devaze
