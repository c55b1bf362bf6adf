#pragma once
// Claude Code's model list: the presets built in, and the list the installed
// program reports in its initialize answer, fetched once per run.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "harness/harness.h"

namespace nolm::events {
class EventSink;
}

namespace nolm::claude_code {

namespace asio = boost::asio;

using harness::ModelOption;
using records::Effort;

// One entry of the answer's "models"; an entry that does not read is skipped.
struct Row {
  std::string value;
  std::string display_name;
  std::optional<std::string> description;
  bool supports_effort = false;
  std::vector<std::string> supported_effort_levels;
  bool supports_fast_mode = false;
  std::optional<std::string> resolved_model;
  nlohmann::json disabled;
};
NOLM_JSON_RECORD(Row, "Row", field("value", &Row::value), field("displayName", &Row::display_name),
                 field("description", &Row::description),
                 field("supportsEffort", &Row::supports_effort, kDefault),
                 field("supportedEffortLevels", &Row::supported_effort_levels, kDefault),
                 field("supportsFastMode", &Row::supports_fast_mode, kDefault),
                 field("resolvedModel", &Row::resolved_model),
                 field("disabled", &Row::disabled, kDefault))

// The models of an initialize answer, ordered by the presets' ranks.
std::vector<ModelOption> claude_models_from_answer(const nlohmann::json& answer);
// The name shown for a row: its display name, completed with the version
// its description or resolved model gives when the name holds none.
std::string claude_model_label(const Row& row);
// The pieces of `text` between separators, from the start, while each is 1
// to 7 ASCII digits.
std::vector<std::string_view> leading_number_pieces(std::string_view text, char separator);

// The fetched list (empty until fetched) followed by the presets it lacks.
std::vector<ModelOption> claude_models();
bool is_claude_model_id(std::string_view id);
std::optional<ModelOption> claude_model(std::string_view name);
std::optional<Effort> effective_effort(const ModelOption& model, std::optional<Effort> requested);

// The process-wide fetched state: pending, failed, or ready with its list.
enum class ModelsState { Pending, Failed, Ready };
ModelsState claude_models_state();
void set_claude_models_ready(std::vector<ModelOption> models);
// Only a pending state becomes failed.
void set_claude_models_failed();

// The background fetch: asks the installed program (in the home folder)
// and stores what it lists; "models_changed" is emitted once it is ready.
// A failure is logged and leaves the presets in use.
asio::awaitable<void> refresh_claude_models(
    events::EventSink& sink, std::chrono::milliseconds limit = std::chrono::seconds(15));
// The list the interface shows: starts the fetch once per run, waits up to
// `wait` for it, then gives the fetched list or the presets.
asio::awaitable<std::vector<ModelOption>> list_claude_models(
    events::EventSink& sink, std::chrono::milliseconds wait = std::chrono::seconds(4),
    std::chrono::milliseconds limit = std::chrono::seconds(15));

// Lets the next listing start a fresh fetch; what was fetched stays in use
// until that fetch writes.
void restart_claude_models_fetch();

// Back to pending and not started (tests only).
void reset_claude_models_for_tests();

}  // namespace nolm::claude_code
