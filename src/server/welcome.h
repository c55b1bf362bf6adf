#pragma once
// The welcome frame of the WebSocket link: what this server is and can do.

#include <string>
#include <string_view>

namespace nolm::server {

// Remembers the program file this process started from (the target of
// /proc/self/exe now), so that a later replacement on disk shows. Call once
// at start, before the file can be replaced.
void remember_program_file();

// Whether the file remembered at start now differs in modification time from
// the running image; false when nothing was remembered or it is gone.
bool program_file_replaced();

// The welcome frame, keys in byte order.
std::string welcome_frame(std::string_view serve_token);

}  // namespace nolm::server
