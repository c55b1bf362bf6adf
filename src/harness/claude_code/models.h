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

#include "harness/models_cache.h"

namespace nolm::events {
class EventSink;
}

namespace nolm::claude_code {

namespace asio = boost::asio;

using harness::ModelOption;
using records::Effort;

// The models of an initialize answer, ordered by the presets' ranks.
std::vector<ModelOption> claude_models_from_answer(const nlohmann::json& answer);
std::string claude_model_label(const nlohmann::json& entry);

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

// Back to pending and not started (tests only).
void reset_claude_models_for_tests();

}  // namespace nolm::claude_code
