#pragma once
// A screen capture under way and where captures are saved: the capture's
// record from its start until it is finished, the capture window's state
// while it is open, and the folder and encoders a save takes (the window
// layer gives Qt's encoders; drawings on the screen are saved the same
// way). Qt-free.

#include <cstdint>
#include <filesystem>
#include <optional>

#include "capture/capture_state.h"
#include "capture/save.h"
#include "main/dictation.h"
#include "main/shell.h"

namespace nolm::devaze {

// A capture from its start until `finish_capture` takes it.
struct CaptureRecord {
  // The capture window: absent until it is open, then its native window,
  // 0 when the window system gave none.
  std::optional<NativeWindow> overlay_hwnd;
  // The window that had the keyboard when the capture window took it.
  NativeWindow previous_foreground = 0;
  uint64_t piece_id = 0;
  // The cut of the speech before the screenshot, while dictating.
  std::optional<CompletionHandle> transcript_task;
  bool was_dictating = false;
  bool reopen_panel = false;
};

// What a confirmed capture hands on: the cut, where it was on the screen
// (physical pixels) and the display's scale.
struct CaptureSelection {
  CaptureImage image;
  CaptureRect rect;
  float scale = 1;
};

// Where captures and drawings are saved, and how they are encoded.
struct CaptureFiles {
  std::filesystem::path folder;
  CaptureEncoders encoders;

  // A save into the folder, as of now.
  CaptureSave saving() const { return CaptureSave{folder, encoders}; }
};

}  // namespace nolm::devaze
