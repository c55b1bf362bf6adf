#pragma once
// The rows of the commands of what this machine offers: the machine-sharing
// switch, a session's local servers, and the overlay's opened signal.

#include <span>

namespace nolm::dispatch {

struct Row;

std::span<const Row> machine_rows();

}  // namespace nolm::dispatch
