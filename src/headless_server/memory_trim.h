#pragma once
// What a burst of pages leaves behind: the memory their answers took is freed
// into malloc's arenas, which keep it unless it is handed back. The server
// caps the arenas and hands freed memory back shortly after links end.

namespace nolm::server {

// Two arenas at most instead of one per busy thread: called before any
// thread starts.
void limit_malloc_arenas();

// Hands freed memory back to the system a second from now; calls meanwhile
// join that one, so a burst of closing links trims once.
void trim_memory_soon();

}  // namespace nolm::server
