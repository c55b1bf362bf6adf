#pragma once
// The model lists of the harnesses: the row the interface shows, the
// process-wide caches that spare starting an agent program for every look,
// and the lists built into the program.

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/codec.h"
#include "records/effort.h"
#include "records/harness_kind.h"

namespace nolm::harness {

using records::Effort;
using records::HarnessKind;

struct ModelOption {
  std::string id;
  std::string label;
  std::vector<Effort> efforts;
  std::optional<Effort> default_effort;
  std::string arg;
  std::string provider;
  bool accepts_images = false;
  bool secondary = false;
  bool supports_fast = false;

  friend bool operator==(const ModelOption&, const ModelOption&) = default;
};
NOLM_JSON_RECORD(ModelOption, "ModelOption", field("id", &ModelOption::id),
                 field("label", &ModelOption::label), field("efforts", &ModelOption::efforts),
                 field("defaultEffort", &ModelOption::default_effort),
                 field("arg", &ModelOption::arg), field("provider", &ModelOption::provider),
                 field("acceptsImages", &ModelOption::accepts_images),
                 field("secondary", &ModelOption::secondary),
                 field("supportsFast", &ModelOption::supports_fast))

// A built-in or pi-given id "unknown" is kept as the empty id.
std::string model_row_id(std::string_view id);

// Model lists by key, each fresh for a fixed period after it was stored.
class ModelsCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // No period: an entry stays fresh until it is removed.
  explicit ModelsCache(std::optional<std::chrono::steady_clock::duration> freshness,
                       Clock clock = std::chrono::steady_clock::now);

  // A copy of the rows when stored less than the period ago; a stale entry
  // stays stored until it is replaced or removed.
  std::optional<std::vector<ModelOption>> cached_models(std::string_view key) const;
  void cache_models(std::string_view key, std::vector<ModelOption> rows);
  void forget_models(std::string_view key);
  // Removes the entry only while it is fresh and `still` holds for its rows,
  // both judged under the cache's lock; true when it was removed.
  bool forget_models_if(std::string_view key,
                        const std::function<bool(const std::vector<ModelOption>&)>& still);
  void clear_models_cache();

 private:
  struct Entry {
    std::chrono::steady_clock::time_point stored;
    std::vector<ModelOption> rows;
  };
  std::optional<std::chrono::steady_clock::duration> freshness_;
  Clock clock_;
  mutable std::mutex lock_;
  std::map<std::string, Entry, std::less<>> entries_;  // guarded by lock_
};

// The process-wide instances, created on first use: fx, pi and OpenCode
// lists stay fresh for 120 seconds, Codex and Grok lists until removed.
ModelsCache& fx_models_cache();
ModelsCache& pi_models_cache();
ModelsCache& opencode_models_cache();
ModelsCache& codex_models_cache();
ModelsCache& grok_models_cache();

// The lists built into the program: Claude Code's presets, Codex's rows, and
// an empty list for every other harness.
std::vector<ModelOption> builtin_models(const HarnessKind& harness);
std::vector<ModelOption> claude_default_models();
std::vector<ModelOption> codex_builtin_models();

}  // namespace nolm::harness
