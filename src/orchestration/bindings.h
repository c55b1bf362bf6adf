#pragma once
// What orchestration hands the areas below it at start-up: the engine's
// delivery of reports and passed answers, and the rows of the interface
// commands it serves. Called once before requests are served.

namespace nolm::orchestration {

void bind_orchestration();

// The rows alone, without the engine's hooks.
void install_orchestration_rows();

}  // namespace nolm::orchestration
