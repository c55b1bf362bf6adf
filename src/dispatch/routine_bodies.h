#pragma once
// Binds the routine commands of the interface: list a bot's routines,
// pause or resume, delete, and rename or reword one.

namespace nolm::dispatch {

void bind_routine_bodies();

}  // namespace nolm::dispatch
