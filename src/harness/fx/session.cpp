/*
 * Reads the JSON answers of an fx process into the cells of an FxSession and gives access to those
 * cells. An answer passes through config_options_of into plain options; apply_config_options
 * spreads them over the efforts, provider, model and fast cells, then records the model's effort
 * ladder and emits an event if that reports a change. Each cell has its own lock, so values read
 * one after another may stem from different updates. Apart from the session objects, a
 * process-wide list under its own mutex holds session ids from the time they are marked until they
 * are taken or unmarked.
 */
#include "harness/fx/session.h"

#include <algorithm>

#include "events/event_sink.h"
#include "harness/fx/models.h"
#include "json/codec.h"

namespace nolm::fx {

namespace {

struct CompactSpawns {
  std::mutex lock;
  std::vector<std::string> sessions;  // guarded by lock
};
CompactSpawns& compact_spawns() {
  // Made on first use, which the language guards against racing threads, and never deleted, so the
  // list stays usable while other statics are being destroyed at exit.
  static auto* list = new CompactSpawns;
  return *list;
}

// The result points into the caller's vector, so it holds only while that vector lives unchanged.
// With duplicate ids the first one wins.
const FxConfigOption* option_named(const std::vector<FxConfigOption>& options,
                                   std::string_view id) {
  for (const auto& option : options) {
    if (option.id == id) return &option;
  }
  return nullptr;
}

std::vector<records::Effort> efforts_of(const std::vector<std::string>& values) {
  std::vector<records::Effort> out;
  for (const auto& value : values) {
    // A word without a matching Effort is dropped; the order of the rest is kept.
    if (auto effort = effort_named(value)) out.push_back(*effort);
  }
  return out;
}

// The "configOptions" of an answer as fx sends them. One option or value
// that does not read makes the whole list unreadable.
struct ConfigChoice {
  std::string value;
};
NOLM_JSON_RECORD(ConfigChoice, "ConfigChoice", field("value", &ConfigChoice::value, kDefault))
struct ConfigOption {
  std::string id;
  std::optional<std::string> current_value;
  std::vector<ConfigChoice> options;
};
NOLM_JSON_RECORD(ConfigOption, "ConfigOption", field("id", &ConfigOption::id, kDefault),
                 field("currentValue", &ConfigOption::current_value),
                 field("options", &ConfigOption::options, kDefault))
struct ConfigOptions {
  std::vector<ConfigOption> config_options;
};
NOLM_JSON_RECORD(ConfigOptions, "ConfigOptions",
                 field("configOptions", &ConfigOptions::config_options, kDefault))

std::optional<std::string> text_of(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  // The type is checked first because get<std::string> throws on any other kind of value.
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::optional<records::Effort> effort_named(std::string_view name) {
  for (auto effort : kAllEfforts) {
    // Compares with the same names effort_word gives out, so both directions agree; the match is
    // exact, case included.
    if (effort_word(effort) == name) return effort;
  }
  return std::nullopt;
}

std::string_view effort_word(records::Effort effort) {
  return json::Codec<records::Effort>::to_name(effort);
}

std::vector<FxConfigOption> config_options_of(const nlohmann::json& answer) {
  auto read = json::from_json<ConfigOptions>(answer);
  // An unreadable answer ends up as an empty list, which apply_config_options takes as no news.
  if (!read) return {};
  std::vector<FxConfigOption> out;
  for (auto& option : read->config_options) {
    FxConfigOption kept{
        .id = std::move(option.id), .current_value = std::move(option.current_value), .values = {}};
    for (auto& choice : option.options) kept.values.push_back(std::move(choice.value));
    out.push_back(std::move(kept));
  }
  return out;
}

void apply_config_options(FxSession& session, const std::vector<FxConfigOption>& options,
                          std::optional<records::Effort> effort, events::EventSink& sink) {
  // An empty list leaves the cells as they are. A non-empty list without an effort option does
  // change them: efforts becomes an empty list, which differs from the none that stands before any
  // report.
  if (options.empty()) return;
  const FxConfigOption* effort_option = option_named(options, "effort");
  session.efforts.set(effort_option ? efforts_of(effort_option->values)
                                    : std::vector<records::Effort>{});
  const FxConfigOption* provider = option_named(options, "provider");
  // Provider and model keep their last value when fx leaves out the option or its current value;
  // fast below is overwritten either way.
  if (provider && provider->current_value) session.provider.set(provider->current_value);
  const FxConfigOption* model = option_named(options, "model");
  if (model && model->current_value) session.model.set(model->current_value);
  const FxConfigOption* fast = option_named(options, "fast");
  // Only the exact text "true" gives true; a present option with another value, or with no current
  // value, gives false.
  session.fast.set(fast ? std::optional<bool>(fast->current_value == "true") : std::nullopt);
  if (!model || !model->current_value) return;
  std::optional<EffortLists> lists;
  if (effort_option) {
    EffortLists pair;
    for (const auto& value : effort_option->values) {
      // The current value is left out of offered and returns only if the caller's effort names it.
      // If low, medium and high are known efforts and medium is current, offered is low, high;
      // with effort medium it becomes low, high, medium. The list in listed has all three in both
      // cases.
      if (value == effort_option->current_value) continue;
      if (auto e = effort_named(value)) pair.offered.push_back(*e);
    }
    if (effort && std::ranges::find(pair.offered, *effort) == pair.offered.end()) {
      pair.offered.push_back(*effort);
    }
    pair.listed = efforts_of(effort_option->values);
    lists = std::move(pair);
  }
  if (remember_effort_ladder(*model->current_value, lists)) sink.emit("models_changed", nullptr);
}

std::optional<std::string> current_mode_id(const nlohmann::json& answer) {
  if (!answer.is_object()) return std::nullopt;
  auto modes = answer.find("modes");
  if (modes == answer.end()) return std::nullopt;
  return text_of(*modes, "currentModeId");
}

bool offers_code_mode(const nlohmann::json& answer) {
  if (!answer.is_object()) return false;
  auto modes = answer.find("modes");
  if (modes == answer.end() || !modes->is_object()) return false;
  auto available = modes->find("availableModes");
  if (available == modes->end() || !available->is_array()) return false;
  // Entries that are not objects or have no text id give none, which never equals "code", so they
  // are passed over.
  return std::ranges::any_of(
      *available, [](const nlohmann::json& mode) { return text_of(mode, "id") == "code"; });
}

std::string fx_model(const FxSession& session) {
  auto model = session.model.get();
  if (!model || *model == "unknown") return {};
  return *model;
}

bool fx_fast(const FxSession& session) { return session.fast.get() == true; }

std::optional<std::vector<records::Effort>> fx_efforts(const FxSession& session) {
  return session.efforts.get();
}

std::optional<std::string> fx_provider(const FxSession& session) { return session.provider.get(); }

// Replaces a waiting change as a whole; fields of the older one are not merged in.
void fx_store_deferred(FxSession& session, FxSettings settings) {
  session.deferred.set(std::move(settings));
}

std::optional<FxSettings> fx_take_deferred(FxSession& session) { return session.deferred.take(); }

std::optional<FxApplied> fx_take_applied(FxSession& session) { return session.applied.take(); }

void fx_merge_applied(FxSession& session, const FxApplied& applied) {
  // One lock spans the read and the write. With get followed by set, a take or merge from another
  // thread could fall between them and be undone.
  std::lock_guard guard(session.applied.lock);
  auto& held = session.applied.value;
  if (!held) {
    held = applied;
    return;
  }
  // Only fields that are set overwrite: held model a and fast true, merged with model b alone,
  // gives model b and fast true.
  if (applied.model) held->model = applied.model;
  if (applied.fast) held->fast = applied.fast;
  if (applied.permission_mode) held->permission_mode = applied.permission_mode;
  if (applied.effort) held->effort = applied.effort;
}

void mark_compact_spawn(std::string_view session_id, bool on) {
  auto& list = compact_spawns();
  std::lock_guard guard(list.lock);
  // Removing first keeps an id in the list at most once, however often it is marked, and is all
  // that unmarking needs.
  std::erase(list.sessions, session_id);
  if (on) list.sessions.emplace_back(session_id);
}

bool take_compact_spawn(std::string_view session_id) {
  auto& list = compact_spawns();
  std::lock_guard guard(list.lock);
  // Test and removal happen under one lock, so of two concurrent callers only one gets true for a
  // single mark.
  return std::erase(list.sessions, session_id) > 0;
}

}  // namespace nolm::fx
