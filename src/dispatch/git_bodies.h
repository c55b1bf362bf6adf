#pragma once
// The rows of the git commands of a working folder: branches, changes, a file's
// two texts, logs, work status, HEAD's tree and the checkouts of repositories.

#include <span>

namespace nolm::dispatch {

struct Row;

std::span<const Row> git_rows();

}  // namespace nolm::dispatch
