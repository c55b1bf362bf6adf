#pragma once
// Keeping the window layout when the program ends itself to install an
// update. The desktop app installs the saver of its windows; without a window
// there is nothing to save.

#include <functional>

#include "base/result.h"

namespace nolm::session_actions {

// Every state of a window: size, position, maximised, visible, decorations
// and full screen.
inline constexpr unsigned kAllWindowStateFlags = 63;

// Saves the state of every window with the given flags.
using WindowStateSaver = std::function<Result<>(unsigned flags)>;
void install_window_state_saver(WindowStateSaver saver);

// Saves every window's state with all flags; a failure is written to standard
// error as "[window state save err] {}" and the caller goes on.
void save_window_state_before_update() noexcept;

// Puts save_window_state_before_update on the updater's before-exit list.
void register_window_state_save();

}  // namespace nolm::session_actions
