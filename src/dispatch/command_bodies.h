#pragma once
// Binds every command body whose owner is in this build. Called once before
// serving; the local server registers its own commands beside these.

namespace nolm::dispatch {

void bind_command_bodies();

}  // namespace nolm::dispatch
