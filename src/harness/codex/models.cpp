/*
 * Asks Codex for its models page by page, turns each row into the common record, ranks the rows
 * and caches the result under an empty key. The presets, which are the built-in rows and a few
 * older models, give a listed row its id and label and decide its place in the order. Ranking
 * sorts first and marks secondary models afterwards, because the marks depend on the order. A
 * failed request or a listing that leaves no models gives the built-in rows instead.
 */
#include "harness/codex/models.h"

#include <algorithm>
#include <limits>

#include "base/log.h"
#include "harness/codex/probe.h"

namespace nolm::codex {

namespace {

using records::Effort;

// Bounds the paging when the cursor never runs out: after ten pages the rows gathered so far are
// ranked as they are.
constexpr size_t kMaxPages = 10;
constexpr size_t kPrimary = 3;

// A member is either the effort's name itself or an object holding it under "reasoningEffort". Any
// other shape, or a name the codec does not know, gives nothing, so the caller drops that one
// effort and keeps the model.
std::optional<Effort> effort_of(const nlohmann::json& member) {
  const nlohmann::json* value = &member;
  if (member.is_object()) {
    auto named = member.find("reasoningEffort");
    if (named == member.end()) return std::nullopt;
    value = &*named;
  }
  if (!value->is_string()) return std::nullopt;
  Effort effort{};
  auto read = json::Codec<Effort>::from_name(value->get<std::string>(), effort);
  if (!read) return std::nullopt;
  return effort;
}

std::optional<size_t> builtin_position(const std::string& id) {
  auto rows = harness::codex_builtin_models();
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].id == id) return i;
  }
  return std::nullopt;
}

// Relies on codex_default_models putting the built-in rows first: whatever follows that many
// entries is an older preset.
bool is_older_preset(const std::string& id) {
  auto all = codex_default_models();
  auto builtins = harness::codex_builtin_models().size();
  return std::any_of(all.begin() + static_cast<ptrdiff_t>(builtins), all.end(),
                     [&](const ModelOption& m) { return m.id == id; });
}

}  // namespace

std::vector<ModelOption> codex_default_models() {
  auto rows = harness::codex_builtin_models();
  const std::vector<Effort> efforts = {Effort::Low, Effort::Medium, Effort::High, Effort::Xhigh};
  struct Preset {
    const char *id, *arg, *label;
  };
  static constexpr Preset kOlder[] = {{"gpt55", "gpt-5.5", "GPT-5.5"},
                                      {"gpt54", "gpt-5.4", "GPT-5.4"},
                                      {"gpt54_mini", "gpt-5.4-mini", "GPT-5.4-Mini"}};
  for (const auto& p : kOlder) {
    rows.push_back({harness::model_row_id(p.id), p.label, efforts, Effort::Medium, p.arg, "", true,
                    false, false});
  }
  return rows;
}

ModelOption row_to_model(const Row& row) {
  ModelOption model;
  auto presets = codex_default_models();
  // Presets are matched by arg, the name Codex itself uses, not by id. A row "gpt-5.5" thus takes
  // the id and the label "GPT-5.5" of the preset with that arg. The first match wins, so a
  // built-in row goes before an older preset.
  auto found = std::find_if(presets.begin(), presets.end(),
                            [&](const ModelOption& m) { return m.arg == row.id; });
  model.id = found != presets.end() ? found->id : harness::model_row_id(row.id);
  if (found != presets.end() && !found->label.empty()) {
    model.label = found->label;
  } else {
    model.label = !row.display_name.empty() ? row.display_name : row.id;
  }
  for (const auto& member : row.supported_reasoning_efforts) {
    if (auto effort = effort_of(member)) model.efforts.push_back(*effort);
  }
  // Medium when the model offers it, otherwise the first effort listed. With no readable effort
  // the record keeps its initial default.
  if (std::ranges::find(model.efforts, Effort::Medium) != model.efforts.end()) {
    model.default_effort = Effort::Medium;
  } else if (!model.efforts.empty()) {
    model.default_effort = model.efforts.front();
  }
  model.arg = row.id;
  model.provider = "";
  // A row that names no input modalities counts as accepting images; only a list without "image"
  // rules them out.
  model.accepts_images =
      row.input_modalities.empty() ||
      std::ranges::find(row.input_modalities, "image") != row.input_modalities.end();
  // Either sign is enough: the speed tier "fast" or a service tier object whose id is "priority".
  // Tiers of another shape are passed over.
  model.supports_fast =
      std::ranges::find(row.additional_speed_tiers, "fast") != row.additional_speed_tiers.end() ||
      std::ranges::any_of(row.service_tiers, [](const nlohmann::json& tier) {
        if (!tier.is_object()) return false;
        auto id = tier.find("id");
        return id != tier.end() && *id == "priority";
      });
  model.secondary = false;
  return model;
}

std::vector<ModelOption> rank_codex_models(const std::vector<Row>& rows) {
  std::vector<ModelOption> models;
  for (const auto& row : rows) {
    if (row.hidden || row.id.empty()) continue;
    models.push_back(row_to_model(row));
  }
  auto builtin_rows = harness::codex_builtin_models();
  // Unknown ids have key -1 and come first, built-in rows follow in their own order, and older
  // presets come last. The sort must be stable, since all new models share the key -1 and would
  // otherwise lose the order Codex listed them in.
  std::stable_sort(models.begin(), models.end(), [&](const ModelOption& a, const ModelOption& b) {
    return model_order_key(builtin_rows, a.id) < model_order_key(builtin_rows, b.id);
  });
  // Counts the primary places taken so far in sorted order. With new models A and B before
  // built-in rows X and Y, neither marked secondary, A, B and X are primary and Y becomes
  // secondary. A model that is secondary by itself takes no place.
  size_t primary = 0;
  for (auto& model : models) {
    if (auto at = builtin_position(model.id)) {
      model.secondary = builtin_rows[*at].secondary || primary >= kPrimary;
    } else {
      model.secondary = is_older_preset(model.id) || primary >= kPrimary;
    }
    if (!model.secondary) ++primary;
  }
  return models;
}

int64_t model_order_key(const std::vector<ModelOption>& listed, const std::string& id) {
  for (size_t i = 0; i < listed.size(); ++i) {
    if (listed[i].id == id) return static_cast<int64_t>(i);
  }
  for (const auto& preset : codex_default_models()) {
    if (preset.id == id) return std::numeric_limits<int64_t>::max();
  }
  return -1;
}

asio::awaitable<std::vector<ModelOption>> codex_models() {
  auto& cache = harness::codex_models_cache();
  if (auto cached = cache.cached_models("")) co_return std::move(*cached);
  std::vector<Row> rows;
  std::optional<nlohmann::json> cursor;
  std::optional<std::string> failure;
  for (size_t page = 0; page < kMaxPages; ++page) {
    nlohmann::json params = {{"includeHidden", false}};
    if (cursor) params["cursor"] = *cursor;
    auto answer = co_await ask_codex(std::move(params), "model/list");
    if (!answer) {
      failure = answer.error();
      break;
    }
    auto list = json::from_json<ModelList>(*answer);
    // A page that does not read only ends the paging, and the rows of earlier pages are still
    // used; a failed request above discards them.
    if (!list) break;
    for (auto& row : list->data) rows.push_back(std::move(row));
    if (!list->next_cursor) break;
    cursor = std::move(list->next_cursor);
  }
  std::vector<ModelOption> models;
  if (!failure) {
    models = rank_codex_models(rows);
    // Rows may all be hidden or without an id. Treating that as a failure keeps an empty list out
    // of the cache.
    if (models.empty()) failure = "codex listed no models this build could read";
  }
  // The fallback is returned without being cached, so the next call asks Codex again.
  if (failure) {
    log_line("[codex models] " + log_safe(*failure));
    co_return harness::codex_builtin_models();
  }
  cache.cache_models("", models);
  co_return models;
}

void clear_codex_models_cache() { harness::codex_models_cache().clear_models_cache(); }

std::optional<std::string> preferred_model(const records::HarnessKind& harness) {
  switch (harness.kind()) {
    case records::HarnessKind::Kind::ClaudeCode:
      return "opus";
    case records::HarnessKind::Kind::Codex:
      return "gpt-6.2-sol";
    case records::HarnessKind::Kind::Grok:
      return "grok-4.7";
    default:
      return std::nullopt;
  }
}

// Tries the preferred model, then the built-in rows in their order, then the first model given. An
// empty list gives an empty string.
std::string pick_codex_default(const std::vector<ModelOption>& models) {
  auto has = [&](const std::string& id) {
    return std::ranges::any_of(models, [&](const ModelOption& m) { return m.id == id; });
  };
  if (auto preferred = preferred_model(records::HarnessKind::Kind::Codex);
      preferred && has(*preferred))
    return *preferred;
  for (const auto& row : harness::codex_builtin_models()) {
    if (has(row.id)) return row.id;
  }
  return models.empty() ? std::string() : models.front().id;
}

}  // namespace nolm::codex
