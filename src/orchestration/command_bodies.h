#pragma once
// The UI dispatcher's commands whose bodies are orchestration's.

namespace nolm::orchestration {

// Binds them with the dispatcher; call once before serving, after
// dispatch::bind_command_bodies.
void bind_orchestration_bodies();

}  // namespace nolm::orchestration
