#pragma once
// Claude Code's model list: the presets built in, and the list the installed
// program reports in its initialize answer, fetched once per run.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "harness/models_cache.h"

namespace nolm::claude_code {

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

}  // namespace nolm::claude_code
