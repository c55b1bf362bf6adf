/*
 * Serves the model list from a cache and, when that has none, from a listing function installed at
 * run time. The lookup of one model goes through the same list, so it may start a listing too.
 */
#include "harness/pi_models.h"

#include <mutex>

#include "base/log.h"

namespace nolm::harness {

namespace {

struct Listing {
  std::mutex lock;
  PiModelsListing list;  // guarded by lock
};
Listing& listing() {
  // Never deleted, so it stays valid for code still running while statics are destroyed at exit.
  static auto* held = new Listing;
  return *held;
}

}  // namespace

void set_pi_models_listing(PiModelsListing list) {
  std::lock_guard guard(listing().lock);
  listing().list = std::move(list);
}

asio::awaitable<std::vector<ModelOption>> pi_models() {
  ModelsCache& cache = pi_models_cache();
  if (auto rows = cache.cached_models("")) co_return std::move(*rows);
  PiModelsListing list;
  {
    // Copied out so the mutex is not held across the co_await below.
    std::lock_guard guard(listing().lock);
    list = listing().list;
  }
  Result<std::vector<ModelOption>> rows =
      std::unexpected(std::string("pi's model listing is not available in this build yet."));
  if (list) rows = co_await list();
  if (!rows) {
    log_line("[pi models] " + log_safe(rows.error()));
    co_return std::vector<ModelOption>();
  }
  cache.cache_models("", *rows);
  co_return std::move(*rows);
}

asio::awaitable<std::optional<ModelOption>> pi_model(std::string id) {
  if (id.empty()) co_return std::nullopt;
  for (auto& row : co_await pi_models()) {
    if (row.id == id) co_return std::move(row);
  }
  co_return std::nullopt;
}

void forget_pi_models() { pi_models_cache().clear_models_cache(); }

}  // namespace nolm::harness
