#pragma once
// Binds the git commands of a working folder: branches, changes, a file's
// two texts, logs, work status, HEAD's tree and the checkouts of repositories.

namespace nolm::dispatch {

void bind_git_bodies();

}  // namespace nolm::dispatch
