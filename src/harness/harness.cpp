#include "harness/harness.h"

namespace nolm::harness {

std::string model_row_id(std::string_view id) {
  if (id == "unknown") return {};
  return std::string(id);
}

ModelsCache::ModelsCache(std::optional<std::chrono::steady_clock::duration> freshness, Clock clock)
    : freshness_(freshness), clock_(std::move(clock)) {}

std::optional<std::vector<ModelOption>> ModelsCache::cached_models(std::string_view key) const {
  auto now = clock_();
  std::lock_guard guard(lock_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  if (freshness_ && now - it->second.stored >= *freshness_) return std::nullopt;
  return it->second.rows;
}

void ModelsCache::cache_models(std::string_view key, std::vector<ModelOption> rows) {
  auto now = clock_();
  Entry old;
  std::lock_guard guard(lock_);
  auto [it, inserted] = entries_.try_emplace(std::string(key));
  old = std::move(it->second);
  it->second = Entry{now, std::move(rows)};
}

void ModelsCache::forget_models(std::string_view key) {
  std::lock_guard guard(lock_);
  auto it = entries_.find(key);
  if (it != entries_.end()) entries_.erase(it);
}

bool ModelsCache::forget_models_if(
    std::string_view key, const std::function<bool(const std::vector<ModelOption>&)>& still) {
  auto now = clock_();
  std::lock_guard guard(lock_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return false;
  if (freshness_ && now - it->second.stored >= *freshness_) return false;
  if (!still(it->second.rows)) return false;
  entries_.erase(it);
  return true;
}

void ModelsCache::clear_models_cache() {
  std::lock_guard guard(lock_);
  entries_.clear();
}

namespace {

using namespace std::chrono_literals;

ModelsCache& instance(std::optional<std::chrono::steady_clock::duration> freshness,
                      ModelsCache*& slot) {
  // Never destroyed: tasks still running at exit may use it.
  static std::mutex creation;
  std::lock_guard guard(creation);
  if (!slot) slot = new ModelsCache(freshness);
  return *slot;
}

}  // namespace

ModelsCache& fx_models_cache() {
  static ModelsCache* cache = nullptr;
  return instance(120s, cache);
}
ModelsCache& pi_models_cache() {
  static ModelsCache* cache = nullptr;
  return instance(120s, cache);
}
ModelsCache& opencode_models_cache() {
  static ModelsCache* cache = nullptr;
  return instance(120s, cache);
}
ModelsCache& codex_models_cache() {
  static ModelsCache* cache = nullptr;
  return instance(std::nullopt, cache);
}
ModelsCache& grok_models_cache() {
  static ModelsCache* cache = nullptr;
  return instance(std::nullopt, cache);
}

std::vector<ModelOption> builtin_models(const HarnessKind& harness) {
  switch (harness.kind()) {
    case HarnessKind::Kind::ClaudeCode:
      return claude_default_models();
    case HarnessKind::Kind::Codex:
      return codex_builtin_models();
    default:
      return {};
  }
}

std::vector<ModelOption> claude_default_models() {
  const std::vector<Effort> efforts = {Effort::Low, Effort::Medium, Effort::High, Effort::Xhigh,
                                       Effort::Max};
  struct Preset {
    std::string_view id, label;
    bool secondary, fast;
  };
  static constexpr Preset kPresets[] = {
      {"fable", "Fable 5.2", false, false},         {"opus", "Opus 5.5", false, true},
      {"claude-fable-5", "Fable 5", true, false},   {"claude-opus-5", "Opus 5", true, true},
      {"claude-opus-4-8", "Opus 4.8", true, false}, {"sonnet", "Sonnet 5.5", true, false},
      {"haiku", "Haiku 5.5", true, false},
  };
  std::vector<ModelOption> rows;
  for (const auto& p : kPresets) {
    rows.push_back({model_row_id(p.id), std::string(p.label), efforts, Effort::High,
                    std::string(p.id), "", true, p.secondary, p.fast});
  }
  return rows;
}

std::vector<ModelOption> codex_builtin_models() {
  const std::vector<Effort> all = {Effort::Low,   Effort::Medium, Effort::High,
                                   Effort::Xhigh, Effort::Max,    Effort::Ultra};
  const std::vector<Effort> no_ultra = {Effort::Low, Effort::Medium, Effort::High, Effort::Xhigh,
                                        Effort::Max};
  struct Row {
    std::string_view id, arg, label;
    bool ultra, secondary;
  };
  static constexpr Row kRows[] = {
      {"gpt-6.2-sol", "gpt-6.2-sol", "6.2 Sol", true, false},
      {"gpt-6.2-astra", "gpt-6.2-astra", "6.2 Astra", true, false},
      {"gpt-6.1-sol", "gpt-6.1-sol", "6.1 Sol", true, false},
      {"gpt-6.1-terra", "gpt-6.1-terra", "6.1 Terra", true, true},
      {"gpt6_astra", "gpt-6-astra", "6 Astra", true, true},
      {"gpt-6-sol", "gpt-6-sol", "6 Sol", true, true},
      {"gpt56_sol", "gpt-5.6-sol", "5.6 Sol", true, true},
      {"gpt-6-luna", "gpt-6-luna", "6 Luna", false, true},
      {"gpt56_terra", "gpt-5.6-terra", "5.6 Terra", true, true},
      {"gpt56_luna", "gpt-5.6-luna", "5.6 Luna", false, true},
  };
  std::vector<ModelOption> rows;
  for (const auto& r : kRows) {
    rows.push_back({model_row_id(r.id), std::string(r.label), r.ultra ? all : no_ultra,
                    Effort::Medium, std::string(r.arg), "", true, r.secondary, true});
  }
  return rows;
}

}  // namespace nolm::harness
