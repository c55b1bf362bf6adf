#pragma once
// The rows of the issue commands: the Linear connection, the trackers' status,
// and listing, viewing and changing issues.

#include <span>

namespace nolm::dispatch {

struct Row;

std::span<const Row> issue_rows();

}  // namespace nolm::dispatch
