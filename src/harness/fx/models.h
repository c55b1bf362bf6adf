#pragma once
// What the fx harness knows of fx outside a conversation: its models (asked
// of `fx models --json`, cached per selected provider, with built-in lists
// for the providers that have them), its settings file in the home folder
// (one key set at a time, every other key kept), switching its provider, and
// the reasoning efforts each model really offers, as fx reports them during
// conversations.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/result.h"
#include "harness/harness.h"
#include "records/effort.h"

namespace nolm::events {
class EventSink;
}

namespace nolm::fx {

namespace asio = boost::asio;

inline constexpr std::array<records::Effort, 6> kAllEfforts = {
    records::Effort::Low,   records::Effort::Medium, records::Effort::High,
    records::Effort::Xhigh, records::Effort::Max,    records::Effort::Ultra};

struct EffortLists {
  std::vector<records::Effort> offered;
  std::vector<records::Effort> listed;
};

// Stores the model's ladder (empty without lists); true when it changed.
bool remember_effort_ladder(const std::string& model_id, const std::optional<EffortLists>& lists);
std::vector<harness::ModelOption> apply_effort_ladders(std::vector<harness::ModelOption> models);

// One model of `fx models --json`; also read from the array of its five
// values in this order.
struct FxModelRow {
  std::string id;
  std::string source;
  std::optional<std::string> name;
  std::optional<std::vector<std::string>> efforts;
  std::optional<bool> fast;
};
NOLM_JSON_RECORD(FxModelRow, "FxModelRow", field("id", &FxModelRow::id, json::kDefault),
                 field("source", &FxModelRow::source, json::kDefault),
                 field("name", &FxModelRow::name), field("efforts", &FxModelRow::efforts),
                 field("fast", &FxModelRow::fast))

struct FxListing {
  std::vector<std::string> ids;
  std::vector<FxModelRow> models;
};
NOLM_JSON_RECORD(FxListing, "FxListing", field("ids", &FxListing::ids, json::kDefault),
                 field("models", &FxListing::models, json::kDefault))

// The entries of `ids` in order for `provider`, changed by the rows that
// name them.
std::vector<harness::ModelOption> build_fx_models(const std::vector<std::string>& ids,
                                                  const std::string& provider,
                                                  const std::vector<FxModelRow>& rows = {});
// The ids built in for "grok" and "codex"; none for any other provider.
std::optional<std::vector<std::string>> builtin_fx_ids(std::string_view provider);
// The provider a listing's first row names by its account, or none.
std::optional<std::string> listing_provider(const FxListing& listing);

struct FetchedFxModels {
  std::optional<std::string> provider;  // named by the listing
  std::vector<harness::ModelOption> models;
};
// Runs `fx models --json` (15 seconds at most, killed after).
asio::awaitable<Result<FetchedFxModels>> fetch_fx_models();
// The list under the selected provider's key ("" for none); none when fx
// failed (logged) or the selected provider changed while fx listed.
asio::awaitable<std::optional<std::pair<std::string, std::vector<harness::ModelOption>>>>
list_fx_models();
// The selected provider's list: cached, else built in, else asked of fx
// (and cached); empty when fx failed. Ladders applied.
asio::awaitable<std::vector<harness::ModelOption>> fx_models_for_provider();
// The same without the gateway's "-fast" variants.
asio::awaitable<std::vector<harness::ModelOption>> fx_models();
// Leaves out the gateway rows whose arg ends in "-fast", order kept.
void drop_fast_gateway_models(std::vector<harness::ModelOption>& models);
asio::awaitable<std::optional<harness::ModelOption>> find_fx_model(std::string id);
// What "list_models" answers for fx: a built-in list at once when nothing is
// cached, while fx is asked in the background ("models_changed" once its own
// list is cached).
asio::awaitable<std::vector<harness::ModelOption>> list_fx_models_now(events::EventSink& sink);
// The fx share of "refresh_models": every cached list dropped, fx asked again.
asio::awaitable<void> refresh_fx_models();
// "set_fx_provider": fx's settings file, else `fx provider <name>`.
asio::awaitable<Result<>> set_fx_provider(std::string name);
// The model one-shot fx runs use for the selected provider, or none.
asio::awaitable<std::optional<std::string>> cheap_fx_model();

// Sets one key of ".fx/settings.json", rewritten compact with sorted keys
// through a temporary file; a missing or unreadable file is an error and is
// never created or replaced.
asio::awaitable<Result<>> set_fx_setting(std::string key, nlohmann::json value);
// The "provider" of fx's settings file, or none.
std::optional<std::string> fx_settings_provider();

}  // namespace nolm::fx
