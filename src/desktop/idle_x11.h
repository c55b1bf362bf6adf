#pragma once
// The user's idle time from the X screen-saver extension and the check that
// the display opens, kept apart so that X's macros never meet Qt's headers.
// Call from one thread only.

#include <memory>
#include <optional>

namespace nolm::desktop {

// Seconds since the last input; none without a display or the extension.
std::optional<double> x_idle_seconds();

// A connection to the X display named by DISPLAY, closed when the last copy
// is dropped; null when the display does not open. Holding it until Qt has
// its own keeps a bare X server (Xvfb) from seeing its last client leave:
// it would reset and drop the connections made meanwhile.
std::shared_ptr<void> open_x_display();

}  // namespace nolm::desktop
