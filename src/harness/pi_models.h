#pragma once
// pi's model rows as the account pages need them: from pi's models cache
// while fresh, else asked of pi in its RPC mode ("get_available_models").

#include <boost/asio/awaitable.hpp>
#include <vector>

#include "harness/models_cache.h"

namespace nolm::harness {

namespace asio = boost::asio;

// Never fails: a listing that fails is logged as "[pi models] {error}" and
// answers no rows (which are then not cached).
asio::awaitable<std::vector<ModelOption>> pi_models();

// Empties pi's models cache, so the next listing asks pi again.
void clear_pi_models();

}  // namespace nolm::harness
