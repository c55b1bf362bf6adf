#pragma once
// Binds the bodies of the project, draft, folder-listing, document and
// attachment commands to their owners. Called once before serving.

namespace nolm::dispatch {

void bind_project_bodies();

}  // namespace nolm::dispatch
