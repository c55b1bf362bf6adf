#pragma once
// pi's models and the thinking levels of each, asked of a one-off pi: its
// "get_available_models", then per model "set_model" and
// "get_available_thinking_levels". The cached list is harness::pi_models.

#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/result.h"
#include "harness/harness.h"

namespace nolm::pi {

using harness::ModelOption;
using records::Effort;

// The uncached listing; fails only when pi cannot be started or asked for
// its models. A model whose levels cannot be had is listed without efforts.
boost::asio::awaitable<Result<std::vector<ModelOption>>> list_pi_models();

// Hands list_pi_models to harness::pi_models.
void use_pi_models_listing();

// The "levels" of a thinking-levels answer that name an effort, in order.
std::vector<Effort> thinking_levels_of(const nlohmann::json& data);
// One row of "get_available_models"; none without a string "id" and "provider".
std::optional<ModelOption> pi_model_from_row(const nlohmann::json& row,
                                             std::vector<Effort> efforts);

}  // namespace nolm::pi
