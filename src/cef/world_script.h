#pragma once
// The script of the program's own world ("nolm") in every page of the
// embedded browser: the pane's key listener and the background probe.

#include <string>

namespace nolm::cef {

inline constexpr const char* kWorldName = "nolm";

// The key listener applies the pane's table to trusted key-downs only and
// stops what it takes; each taken press goes out as a "__nolm_key__" line.
std::string key_listener_script();
// Everything a new document of a tab gets in the world.
std::string world_script();

}  // namespace nolm::cef
