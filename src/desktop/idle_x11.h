#pragma once
// The user's idle time from the X screen-saver extension and the check that
// the display opens, kept apart so that X's macros never meet Qt's headers.
// Call from one thread only.

#include <optional>

namespace nolm::desktop {

// Seconds since the last input; none without a display or the extension.
std::optional<double> x_idle_seconds();

// Whether the X display named by DISPLAY opens (a connection made and
// closed at once).
bool x_display_opens();

}  // namespace nolm::desktop
