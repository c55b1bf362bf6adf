#pragma once
// The rows of the project, draft, folder-listing, document and attachment
// commands.

#include <span>

namespace nolm::dispatch {

struct Row;

std::span<const Row> project_rows();

}  // namespace nolm::dispatch
