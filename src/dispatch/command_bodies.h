#pragma once
// The dispatcher's own rows, one group per file of bodies, and their binding
// at start. Called once before serving; the areas above install their own
// rows beside these (dispatch/rows.h).

#include <span>
#include <vector>

namespace nolm::dispatch {

struct Row;

// Known to the dispatcher from its first call, bound or not.
const std::vector<std::span<const Row>>& own_row_groups();

// Binds the bodies of the dispatcher's own rows.
void bind_command_bodies();

}  // namespace nolm::dispatch
