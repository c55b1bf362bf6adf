#pragma once
// Codex's models: "model/list" paged through short-lived probes, each row
// turned into the common model record, ordered with new models first and
// all but three marked secondary, kept for the process; the built-in rows
// stand in whenever Codex cannot be asked.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "harness/codex/records.h"
#include "harness/harness.h"

namespace nolm::codex {

namespace asio = boost::asio;

using harness::ModelOption;

// The built-in rows followed by three older presets.
std::vector<ModelOption> codex_default_models();
ModelOption row_to_model(const Row& row);
std::vector<ModelOption> rank_codex_models(const std::vector<Row>& rows);
// A model's place when a listing is sorted (smaller first): its position
// among `listed`, after them (2^63 - 1) for an unlisted Codex preset,
// before them (-1) for any other id.
int64_t model_order_key(const std::vector<ModelOption>& listed, const std::string& id);
// Never fails: the built-in rows when Codex cannot list its own.
asio::awaitable<std::vector<ModelOption>> codex_models();
void clear_codex_models_cache();
std::optional<std::string> preferred_model(const records::HarnessKind& harness);
// The default model of a new Codex session.
std::string pick_codex_default(const std::vector<ModelOption>& models);

}  // namespace nolm::codex
