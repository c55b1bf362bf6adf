#pragma once
// The headless server's console. A Linux process has no console window to
// hide, so there is nothing to allocate: standard output and standard error
// stay where the start put them ("--log" or the parent's).

namespace nolm::server {

inline void ensure_console() {}

}  // namespace nolm::server
