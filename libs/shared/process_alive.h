#pragma once
// Whether a process still runs.

#include <cstdint>

namespace nolm::shared {

// False for 0 and for processes that have ended (zombies included, since
// they run no more); true when the process exists, also when it belongs to
// another user and so cannot be signalled.
bool process_alive(std::uint32_t pid);

}  // namespace nolm::shared
