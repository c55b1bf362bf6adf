#pragma once
// The updater's before-exit list: what must run just before the program ends
// itself to install an update, run in order by run_before_update_exit (the
// install calls it before the relaunch).

#include <functional>

namespace nolm::updater {

void updater_before_exit(std::function<void()> callback);

// Runs every registered callback in turn; one that throws does not keep the
// others, or the update, from going on.
void run_before_update_exit() noexcept;

}  // namespace nolm::updater
