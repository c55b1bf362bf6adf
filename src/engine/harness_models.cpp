/*
 * Finds model records by id and decides which harness an id belongs to. lookup_model asks the
 * source fitting the harness, while harness_knows_model judges an id only by the Claude models and
 * the Codex presets. resolve_model combines both and turns a mismatch into an error message.
 * model_key_for goes the other way, from the name a harness runs a model under to the id, and uses
 * the same check to drop foreign ids.
 */
#include "engine/harness_models.h"

#include "harness/opencode/models.h"

#include <algorithm>
#include <vector>

#include "engine/harness_labels.h"
#include "harness/claude_code/models.h"
#include "harness/codex/models.h"
#include "harness/fx/models.h"
#include "harness/grok/models.h"
#include "harness/pi_models.h"

namespace nolm::engine {

namespace {

using Kind = records::HarnessKind::Kind;

// Returns a copy of the first row with this id, so the result stays valid after the rows are gone.
std::optional<Model> find_in(const std::vector<Model>& rows, const std::string& id) {
  if (id.empty()) return std::nullopt;
  auto row = std::ranges::find(rows, id, &Model::id);
  if (row == rows.end()) return std::nullopt;
  return *row;
}

// The list a harness last stored in its cache; empty until that harness has
// asked its agent program.
std::vector<Model> cached_list(harness::ModelsCache& cache) {
  return cache.cached_models("").value_or(std::vector<Model>{});
}

// The built-in rows, then the three older presets.
std::optional<Model> find_codex_preset(const std::string& id) {
  return find_in(codex::codex_default_models(), id);
}

// A cached row wins over a preset with the same id.
std::optional<Model> find_codex_model(const std::string& id) {
  if (auto listed = find_in(cached_list(harness::codex_models_cache()), id)) return listed;
  return find_codex_preset(id);
}

// False for an id that is no preset at all, as well as for a preset whose id and arg are equal.
bool preset_differs_from_arg(const std::string& id) {
  auto preset = find_codex_preset(id);
  return preset && preset->arg != id;
}

}  // namespace

std::optional<Model> find_claude_model(const std::string& id) {
  // The list Claude Code reported (once fetched), then the presets.
  return claude_code::claude_model(id);
}

// Claude models take precedence. The cached Codex list is not searched, so a model found only
// there yields nullopt.
std::optional<Model> find_model_entry(const std::string& key) {
  if (key.empty()) return std::nullopt;
  if (auto claude = find_claude_model(key)) return claude;
  return find_codex_preset(key);
}

std::optional<std::string> model_key_for(const records::HarnessKind& harness,
                                         const std::string& model_id) {
  if (model_id.empty()) return std::nullopt;
  // "unknown" turns into an empty key, which harness_knows_model refuses, so Pi, Fx, Grok and
  // OpenCode get nullopt for it.
  const std::string as_key = model_id == "unknown" ? std::string() : model_id;
  std::optional<std::string> key;
  switch (harness.kind()) {
    case Kind::ClaudeCode:
    case Kind::Codex: {
      // Matches on arg, not id, with the Claude rows first. If both lists hold the same arg, the
      // Claude id is taken and the final check then refuses it for Codex.
      for (const auto& rows : {claude_code::claude_models(), codex::codex_default_models()}) {
        auto row = std::ranges::find(rows, model_id, &Model::arg);
        if (row != rows.end()) {
          key = row->id;
          break;
        }
      }
      if (!key) {
        if (auto claude = find_claude_model(as_key)) key = claude->id;
      }
      break;
    }
    case Kind::Pi:
    case Kind::Fx:
    case Kind::Grok:
    case Kind::OpenCode:
      key = as_key;
      break;
    case Kind::Unknown:
      break;
  }
  if (!key || !harness_knows_model(*key, harness)) return std::nullopt;
  return key;
}

asio::awaitable<Result<std::optional<Model>>> lookup_model(records::HarnessKind harness,
                                                           std::string id) {
  switch (harness.kind()) {
    case Kind::Codex:
      co_return find_codex_model(id);
    case Kind::Pi: {
      auto rows = co_await harness::pi_models();
      co_return find_in(rows, id);
    }
    case Kind::Fx:
      co_return co_await fx::find_fx_model(std::move(id));
    case Kind::Grok:
      // grok's own list (read once), its built-in table, else a custom entry.
      co_return co_await grok::grok_model_entry(id);
    case Kind::OpenCode:
      // OpenCode's listing (read once), else a record made from the id.
      co_return co_await opencode::opencode_model_info(id);
    case Kind::ClaudeCode:
    case Kind::Unknown:
      break;
  }
  // Reached only for Claude Code and unknown harnesses. A Codex preset is found here too, which
  // lets resolve_model name it by its label when refusing it.
  if (auto model = find_claude_model(id)) co_return model;
  if (auto preset = find_codex_preset(id)) co_return preset;
  co_return std::unexpected("unknown model " + id);
}

bool harness_knows_model(const std::string& id, const records::HarnessKind& harness) {
  if (id.empty()) return false;
  switch (harness.kind()) {
    case Kind::ClaudeCode:
      return find_claude_model(id).has_value();
    case Kind::Codex:
      return find_codex_preset(id).has_value();
    case Kind::Fx:
      // Refuses a Codex preset only if its id differs from its arg: a preset with id "a" and arg
      // "b" is refused, one with "a" for both is accepted.
      return !find_claude_model(id) && !preset_differs_from_arg(id);
    case Kind::Pi:
    case Kind::Grok:
    case Kind::OpenCode:
      // Works by exclusion, so an id nobody has heard of counts as known.
      return !find_claude_model(id) && !find_codex_preset(id);
    case Kind::Unknown:
      break;
  }
  return false;
}

asio::awaitable<Result<std::optional<Model>>> resolve_model(records::HarnessKind harness,
                                                            std::string id) {
  auto found_or = co_await lookup_model(harness, id);
  auto found = CO_TRY(std::move(found_or));
  // Captures by reference and prefers the label of a found model to the bare id.
  auto refuse = [&]() -> Result<std::optional<Model>> {
    const std::string& named = found ? found->label : id;
    return std::unexpected(named + " is not a " + harness_label(harness) + " model");
  };
  switch (harness.kind()) {
    case Kind::Codex:
      // Accepts on found alone, because harness_knows_model sees just the presets and would refuse
      // a model from the cached list.
      if (found || id.empty()) co_return found;
      co_return refuse();
    case Kind::Pi:
      // An id missing from pi's list still passes if it is neither a Claude model nor a Codex
      // preset; the caller then gets success with nullopt.
      if (found || id.empty() || harness_knows_model(id, harness)) co_return found;
      co_return refuse();
    default:
      break;
  }
  if (harness_knows_model(id, harness)) co_return found;
  if (id.empty()) co_return std::nullopt;
  co_return refuse();
}

}  // namespace nolm::engine
