#pragma once
// Linking this machine's server to an organisation by a device code, and
// unlinking it. Always the app on this machine.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "base/result.h"
#include "cli/command.h"
#include "protocol/response.h"

namespace nolm::cli {

Result<void> run_login();
Result<void> run_logout();

// The wait after the code is shown: the link's status every `interval`
// until it is no longer pending, or until the code's lifetime and 30 s more
// have passed. Gives the linked organisation's name.
struct LinkWait {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<Result<protocol::response::LinkStatus>()> status;
  std::chrono::milliseconds interval{2000};
};
Result<std::string> wait_for_link(const LinkWait& wait, uint64_t expires_in_secs);

// Now plus the seconds, held at the clock's last point rather than wrapped.
std::chrono::steady_clock::time_point capped_deadline(std::chrono::steady_clock::time_point now,
                                                      uint64_t seconds);

// The help line of `login`: the organisation site's address, or, with none,
// where the server takes one from.
std::string login_about(std::string_view site);

// `login` and `logout`.
void declare_org_link(Commands& commands);

}  // namespace nolm::cli
