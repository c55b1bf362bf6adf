#pragma once
// pi's model list, kept 120 seconds in pi's models cache. Listing it means
// starting a one-off pi and asking it model by model, which the pi harness
// does; it hands its listing over with set_pi_models_listing at start-up.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "harness/harness.h"

namespace nolm::harness {

namespace asio = boost::asio;

using PiModelsListing = std::function<asio::awaitable<Result<std::vector<ModelOption>>>()>;
void set_pi_models_listing(PiModelsListing listing);

// From the cache while fresh, else listed and stored. Never fails: a listing
// that fails is logged as "[pi models] {error}", lists nothing and is not kept.
asio::awaitable<std::vector<ModelOption>> pi_models();
// The entry of pi_models whose id is `id`; none for an empty id, unlisted.
asio::awaitable<std::optional<ModelOption>> pi_model(std::string id);

// Empties pi's models cache, so the next listing asks pi again.
void forget_pi_models();

}  // namespace nolm::harness
