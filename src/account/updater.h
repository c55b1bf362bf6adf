#pragma once
// The updater's before-exit list: what must run just before the program ends
// itself to install an update, run in order by run_before_update_exit (the
// desktop app's install_update calls it).

#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"

namespace nolm::account {

void updater_before_exit(std::function<void()> callback);

// Runs every registered callback in turn; one that throws does not keep the
// others, or the update, from going on.
void run_before_update_exit() noexcept;

// An update check of the desktop program on the channel ("stable" or
// "beta"). No release feed is read in this build: "update checks are not
// available in this build yet."
boost::asio::awaitable<Result<>> check_for_update(std::string channel);

}  // namespace nolm::account
