/*
 * Holds the process's one installed window layer behind a lock and decides which window of a
 * process belongs to a new tab. Without an installed layer the getter returns null, which callers
 * must check.
 */
#include "embedded_browser/tab_windows.h"

#include "base/locked_value.h"

namespace nolm::embedded_browser {

namespace {

LockedValue<std::shared_ptr<TabWindows>>& windows_slot() {
  static auto* slot = new LockedValue<std::shared_ptr<TabWindows>>();
  return *slot;
}

}  // namespace

void install_tab_windows(std::shared_ptr<TabWindows> windows) {
  windows_slot().set(std::move(windows));
}

std::shared_ptr<TabWindows> tab_windows() { return windows_slot().get(); }

// With windows 5 and 7 and 5 held, 7 is chosen even without bounds. With both free, exactly one
// must match the bounds in position and size.
std::optional<TabWindows::Window> pick_tab_window(const std::vector<TabWindows::Found>& windows,
                                                  const std::set<TabWindows::Window>& held,
                                                  std::optional<TabWindows::Frame> bounds) {
  std::vector<TabWindows::Found> free;
  for (const auto& found : windows)
    if (!held.contains(found.window)) free.push_back(found);
  if (free.size() == 1) return free.front().window;
  if (free.empty() || !bounds) return std::nullopt;
  std::optional<TabWindows::Window> match;
  for (const auto& found : free) {
    if (found.frame != *bounds) continue;
    // Two at the same place tell nothing.
    if (match) return std::nullopt;
    match = found.window;
  }
  return match;
}

}  // namespace nolm::embedded_browser
