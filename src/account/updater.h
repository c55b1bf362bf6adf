#pragma once
// The updater's before-exit list: what must run just before the program ends
// itself to install an update. Least form until the updater lands: the list
// is kept and run in order by run_before_update_exit, which nothing in this
// build calls yet, since no update is installed.

#include <functional>

namespace nolm::account {

void updater_before_exit(std::function<void()> callback);

// Runs every registered callback in turn; one that throws does not keep the
// others, or the update, from going on.
void run_before_update_exit() noexcept;

}  // namespace nolm::account
