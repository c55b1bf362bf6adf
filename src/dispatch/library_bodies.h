#pragma once
// Binds the library commands of the interface: a bot's listing, removing a
// saved item and pinning an entry.

namespace nolm::dispatch {

void bind_library_bodies();

}  // namespace nolm::dispatch
