#pragma once
// The overlay's two windows on Qt and X11: frameless, stay-on-top tool
// windows of "nolm-devaze" with a translucent background; the pill refuses
// the keyboard. Fills the model's Shell and its redraw. Moves and sizes run
// as calls queued on the UI thread, one by one in order, and no caller
// waits (Qt's windows may only be changed on their own thread).

#include <functional>
#include <map>
#include <memory>

#include "capture/overlay_qt.h"
#include "main/model.h"
#include "panel/panel_qt.h"
#include "panel/pill_qt.h"
#include "view/window_qt.h"

namespace nolm::devaze {

class DevazeWindows {
 public:
  // `play` plays a sound; none is silence.
  explicit DevazeWindows(Devaze& model, std::function<void(Sound)> play = {});
  ~DevazeWindows();
  DevazeWindows(const DevazeWindows&) = delete;
  DevazeWindows& operator=(const DevazeWindows&) = delete;

  view::ViewWindow* pill() const { return pill_; }
  view::ViewWindow* panel() const { return panel_; }
  view::ViewWindow* capture() const { return capture_; }
  view::ViewWindow* ink() const { return ink_; }
  // The flights in the air, by id.
  const std::map<uint64_t, view::ViewWindow*>& flights() const { return flights_; }

 private:
  std::optional<NativeWindow> open(OwnWindow which, PointRect at);
  void close(OwnWindow which);
  std::optional<NativeWindow> open_capture(PointRect at);
  std::optional<FlightWindow> open_flight(std::shared_ptr<const view::Image> image, PointRect at);
  std::optional<NativeWindow> open_ink(PointRect at, bool live);

  Devaze& model_;
  Pill face_;
  Panel panel_view_;
  view::ViewWindow* pill_ = nullptr;
  view::ViewWindow* panel_ = nullptr;
  CaptureView capture_view_;
  view::ViewWindow* capture_ = nullptr;
  view::ViewWindow* ink_ = nullptr;
  std::map<uint64_t, view::ViewWindow*> flights_;
  uint64_t next_flight_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The primary screen in points, its work area and its scale.
ScreenInfo current_screen();

// Lets pointer input pass through to the windows below, or takes it again.
void set_click_through(QWidget* window, bool on);

}  // namespace nolm::devaze
