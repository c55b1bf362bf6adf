#pragma once
// The tab windows as the desktop's window system sees them: a session's
// Chromium opens a top-level window per tab, and the app keeps it frameless
// above its own window, parks it (unmapped, still rendering), hides it
// (iconic, the page turns hidden) or shows it. Installed by the desktop's X11
// layer; without one (Wayland, no display) the windows are Chromium's own.
// Every call runs on the app's main thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace nolm::embedded_browser {

class TabWindows {
 public:
  using Window = std::uint64_t;
  struct Frame {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Frame&) const = default;
  };
  struct Found {
    Window window = 0;
    Frame frame;  // on the root, in pixels
  };
  virtual ~TabWindows() = default;

  // The page windows of a Chromium process (not its leader or clipboard).
  virtual std::vector<Found> process_windows(int pid) = 0;
  // Withdrawn if it was shown, and from now on shown without a frame, above
  // the app's window and off the taskbar and pager.
  virtual void adopt(Window window) = 0;
  // At `at` (root pixels) and mapped, without taking the focus.
  virtual void show(Window window, const Frame& at) = 0;
  // Withdrawn: off screen, yet its page renders and captures answer; at
  // `size`'s width and height when it has them.
  virtual void park(Window window, std::optional<Frame> size) = 0;
  // Iconic where a window manager runs, else parked.
  virtual void hide(Window window) = 0;
  virtual bool shown(Window window) = 0;
  virtual bool iconic(Window window) = 0;
  // The keyboard focus is the window or inside it.
  virtual bool holds_focus(Window window) = 0;
  virtual void focus_main() = 0;
  virtual bool has_window_manager() = 0;
};

void install_tab_windows(std::shared_ptr<TabWindows> windows);
std::shared_ptr<TabWindows> tab_windows();

// Which of a process's windows is a new tab's, none while unsure: the only
// one no tab holds, else among those the one at `bounds`.
std::optional<TabWindows::Window> pick_tab_window(const std::vector<TabWindows::Found>& windows,
                                                  const std::set<TabWindows::Window>& held,
                                                  std::optional<TabWindows::Frame> bounds);

}  // namespace nolm::embedded_browser
