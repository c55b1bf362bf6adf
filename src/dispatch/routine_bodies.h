#pragma once
// The rows of the routine commands of the interface: list a bot's routines,
// pause or resume, delete, and rename or reword one.

#include <span>

namespace nolm::dispatch {

struct Row;

std::span<const Row> routine_rows();

}  // namespace nolm::dispatch
