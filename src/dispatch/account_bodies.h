#pragma once
// The rows of the product account's commands (state, cancelling a sign-in,
// signing out, whether the site answers), the phone registrations and the
// analytics commands.

#include <span>

namespace nolm::dispatch {

struct Row;

std::span<const Row> account_rows();

}  // namespace nolm::dispatch
