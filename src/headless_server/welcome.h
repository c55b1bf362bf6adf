#pragma once
// The welcome frame of the WebSocket link: what this server is and can do.

#include <string>
#include <string_view>

namespace nolm::server {

// Remembers the program file this process started from (the target of
// /proc/self/exe now), so that a later replacement on disk shows. Call once
// at start, before the file can be replaced.
void remember_program_file();
// The same for a program file named by its path, with its stamp read now.
void remember_program_file(const std::string& path);

// Whether the remembered file's stamp (its modification time) now differs
// from the one read at start: true when it changed, or when only one of the
// two could be read; false when nothing was remembered, and false without
// reading anything while the check is switched off.
bool is_stale();
// The process-wide switch that turns the check off.
void set_stale_check_off(bool off);

// The welcome frame, keys in byte order.
std::string welcome_frame(std::string_view serve_token);

}  // namespace nolm::server
