#pragma once
// The rows of the library commands of the interface: a bot's listing, removing a
// saved item and pinning an entry.

#include <span>

namespace nolm::dispatch {

struct Row;

std::span<const Row> library_rows();

}  // namespace nolm::dispatch
