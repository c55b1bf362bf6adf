#pragma once
// Two process-wide facts about the program's clients: the session the
// desktop interface last reported as selected (which the overlay asks for),
// and whether a local-server connection comes from the overlay.

#include <optional>
#include <string>

namespace nolm::engine {

// Replaces the selection; none clears it. The id is kept as given, never
// looked up. Memory only.
void store_app_selection(std::optional<std::string> session_id);
std::optional<std::string> app_selection();

// The `client` of a connection's first frame (none without a first frame
// or without that field): true exactly for "devaze".
bool is_devaze_client(const std::optional<std::string>& hello_client);

}  // namespace nolm::engine
