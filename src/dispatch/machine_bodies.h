#pragma once
// Binds the commands of what this machine offers: the machine-sharing
// switch, a session's local servers, and the overlay's opened signal.

namespace nolm::dispatch {

void bind_machine_bodies();

}  // namespace nolm::dispatch
