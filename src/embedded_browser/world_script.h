#pragma once
// The script of the program's own world ("nolm") in every page of the
// embedded browser: the pane's key listener and the background probe.

#include <string>

namespace nolm::embedded_browser {

inline constexpr const char* kWorldName = "nolm";

// The key listener applies the pane's table to trusted key-downs only, none
// while an agent's input runs, and stops what it takes; each taken press
// goes out as a "__nolm_key__" line.
std::string key_listener_script();
// Everything a new document of a tab gets in the world.
std::string world_script();

// Raises (+1) or lowers (-1) the world's count of the agent's input
// actions in progress; while it is above 0 no key is taken.
std::string agent_input_script(int step);

}  // namespace nolm::embedded_browser
