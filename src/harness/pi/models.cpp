/*
 * Lists pi's models by starting a one-off pi, asking for its rows and then, row by row, selecting
 * the model and asking for its thinking levels. Both steps go to the same process, whose selected
 * model is shared state, so rows are handled strictly one after another. A failed start or a
 * failed list request fails the whole listing, while trouble with a single row costs that row its
 * efforts. The process is stopped on both ways out once it has started.
 */
#include "harness/pi/models.h"

#include <chrono>

#include "base/log.h"
#include "harness/pi/process.h"
#include "harness/pi_models.h"
#include "json/codec.h"

namespace nolm::pi {

namespace {

using namespace std::chrono_literals;
constexpr auto kModelsTimeout = 45s;

// Null for a row that is no object, a missing key or a value that is not a string. The pointer
// leads into the row, so it holds only while the row lives unchanged.
const std::string* string_member(const nlohmann::json& row, const char* key) {
  if (!row.is_object()) return nullptr;
  auto it = row.find(key);
  if (it == row.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

// Any failure of the two commands is the row's error.
asio::awaitable<Result<std::vector<Effort>>> levels_of_row(const PiRpc& rpc,
                                                           const nlohmann::json& row) {
  const std::string* id = string_member(row, "id");
  if (!id) co_return std::unexpected(std::string("row has no id"));
  const std::string* provider = string_member(row, "provider");
  if (!provider) co_return std::unexpected(std::string("row has no provider"));
  PiRpc client = rpc;
  nlohmann::json params = {{"provider", *provider}, {"modelId", *id}};
  // Must succeed before the levels are asked: the next command names no model, so after a failure
  // it would answer for the one selected earlier.
  CO_TRY_DISCARD(co_await client.call("set_model", std::move(params)));
  auto levels_or = co_await client.call("get_available_thinking_levels", nullptr);
  auto levels = CO_TRY(std::move(levels_or));
  co_return thinking_levels_of(levels);
}

}  // namespace

std::vector<Effort> thinking_levels_of(const nlohmann::json& data) {
  std::vector<Effort> efforts;
  if (!data.is_object()) return efforts;
  auto levels = data.find("levels");
  if (levels == data.end() || !levels->is_array()) return efforts;
  for (const auto& level : *levels) {
    if (!level.is_string()) continue;
    // A level name that Effort does not know is skipped, not treated as an error.
    if (auto effort = json::from_json<Effort>(level)) efforts.push_back(*effort);
  }
  return efforts;
}

std::optional<ModelOption> pi_model_from_row(const nlohmann::json& row,
                                             std::vector<Effort> efforts) {
  const std::string* id = string_member(row, "id");
  const std::string* provider = string_member(row, "provider");
  if (!id || !provider) return std::nullopt;
  ModelOption model;
  // Provider "p" with id "m" gives the id "p/m", which keeps equal ids of two providers apart; the
  // argument stays the bare "m".
  model.id = *provider + "/" + *id;
  const std::string* name = string_member(row, "name");
  model.label = name ? *name : *id;
  model.efforts = std::move(efforts);
  model.arg = *id;
  model.provider = *provider;
  // Images are assumed accepted unless the row has an "input" array without "image"; an empty
  // array therefore means no.
  model.accepts_images = true;
  if (auto input = row.find("input"); input != row.end() && input->is_array()) {
    model.accepts_images = std::ranges::find(*input, nlohmann::json("image")) != input->end();
  }
  return model;
}

asio::awaitable<Result<std::vector<ModelOption>>> list_pi_models() {
  auto oneoff_or = co_await spawn_oneoff_pi(std::nullopt, "models");
  auto oneoff = CO_TRY(std::move(oneoff_or));
  PiRpc rpc = oneoff.rpc;
  auto data = co_await rpc.request(std::string("get_available_models"), nullptr, kModelsTimeout);
  if (!data) {
    co_await stop_pi(oneoff.child, rpc);
    co_return std::unexpected(data.error());
  }
  // An answer without a "models" array counts as an empty list, not as a failure.
  nlohmann::json rows = nlohmann::json::array();
  if (data->is_object()) {
    if (auto models = data->find("models"); models != data->end() && models->is_array()) {
      rows = *models;
    }
  }
  std::vector<ModelOption> listed;
  for (const auto& row : rows) {
    std::vector<Effort> efforts;
    auto levels = co_await levels_of_row(rpc, row);
    if (levels) {
      efforts = std::move(*levels);
    } else {
      // The row goes on with no efforts. One lacking an id or provider also lands here and is then
      // dropped below.
      log_line("[pi models] no thinking levels for a row: " + log_safe(levels.error()));
    }
    if (auto model = pi_model_from_row(row, std::move(efforts)))
      listed.push_back(std::move(*model));
  }
  co_await stop_pi(oneoff.child, rpc);
  co_return listed;
}

void use_pi_models_listing() { harness::set_pi_models_listing(list_pi_models); }

}  // namespace nolm::pi
