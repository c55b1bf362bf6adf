#pragma once
// What the fx harness knows of fx's configuration outside a conversation:
// its settings file in the home folder (one key set at a time, every other
// key kept) and the reasoning efforts each model really offers, as fx
// reports them during conversations.

#include <array>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/result.h"
#include "harness/models_cache.h"
#include "records/effort.h"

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

// Sets one key of ".fx/settings.json", rewritten compact with sorted keys
// through a temporary file; a missing or unreadable file is an error and is
// never created or replaced.
asio::awaitable<Result<>> set_fx_setting(std::string key, nlohmann::json value);
// The "provider" of fx's settings file, or none.
std::optional<std::string> fx_settings_provider();

}  // namespace nolm::fx
