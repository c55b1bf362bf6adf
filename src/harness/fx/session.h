#pragma once
// The state of one fx process, shared by its start, its output reader, the
// controls and the session engine: fx's conversation id, the JSON-RPC client,
// and one short-held lock per cell. No operation holds two cells at once or
// a cell across a wait on fx (the prompt id cell is held across the queueing
// of the prompt line, which does not wait). Also the process-wide list of
// sessions whose next fx start is a compaction run.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "harness/codex/rpc.h"
#include "records/approval_policy.h"
#include "records/effort.h"

namespace nolm::events {
class EventSink;
}

namespace nolm::fx {

struct FxModelChoice {
  std::string id;
  std::optional<std::string> provider;

  friend bool operator==(const FxModelChoice&, const FxModelChoice&) = default;
};

// A settings change chosen while fx could not take it.
struct FxSettings {
  std::optional<FxModelChoice> model;
  std::optional<bool> fast;
  std::optional<records::ApprovalPolicy> permission_mode;
  std::optional<records::Effort> effort;

  friend bool operator==(const FxSettings&, const FxSettings&) = default;
};

// What such a change really left in fx.
struct FxApplied {
  std::optional<std::string> model;
  std::optional<bool> fast;
  std::optional<records::ApprovalPolicy> permission_mode;
  std::optional<records::Effort> effort;

  friend bool operator==(const FxApplied&, const FxApplied&) = default;
};

struct FxConfigOption {
  std::string id;
  std::optional<std::string> current_value;
  std::vector<std::string> values;  // the "value" of each of its "options"
};

// The "configOptions" of an answer; none or an unreadable list is empty.
std::vector<FxConfigOption> config_options_of(const nlohmann::json& answer);

template <class T>
struct Cell {
  mutable std::mutex lock;
  T value;  // guarded by lock

  T get() const {
    std::lock_guard guard(lock);
    return value;
  }
  void set(T v) {
    std::lock_guard guard(lock);
    value = std::move(v);
  }
  T take() {
    std::lock_guard guard(lock);
    return std::exchange(value, T{});
  }
};

struct Compacting {
  std::optional<uint64_t> tokens_before;
};

struct FxSession {
  FxSession(std::string fx_session_id, codex::RpcClient rpc)
      : fx_session_id(std::move(fx_session_id)), rpc(std::move(rpc)) {}

  const std::string fx_session_id;
  codex::RpcClient rpc;
  // The id of the "session/prompt" in flight; held while the prompt is queued.
  Cell<std::optional<int64_t>> prompt_id;
  Cell<std::optional<std::vector<records::Effort>>> efforts;  // none until fx reports
  Cell<std::optional<std::string>> provider;
  Cell<std::optional<std::string>> model;
  Cell<std::optional<bool>> fast;  // none: the model has no fast option
  Cell<std::optional<std::string>> mode;
  Cell<std::optional<FxSettings>> deferred;
  Cell<std::optional<FxApplied>> applied;
  Cell<std::optional<Compacting>> compaction;  // none is idle
  bool has_code_mode = false;
  bool started_to_compact = false;
};

using FxSessionPtr = std::shared_ptr<FxSession>;

// Refreshes the efforts, provider, model and fast cells and the model's
// effort ladder; "models_changed" when the ladder changed.
void apply_config_options(FxSession& session, const std::vector<FxConfigOption>& options,
                          std::optional<records::Effort> effort, events::EventSink& sink);

std::optional<std::string> current_mode_id(const nlohmann::json& answer);
bool offers_code_mode(const nlohmann::json& answer);

// "unknown" reads as the empty text.
std::string fx_model(const FxSession& session);
bool fx_fast(const FxSession& session);
std::optional<std::vector<records::Effort>> fx_efforts(const FxSession& session);
std::optional<std::string> fx_provider(const FxSession& session);

void fx_store_deferred(FxSession& session, FxSettings settings);
std::optional<FxSettings> fx_take_deferred(FxSession& session);
std::optional<FxApplied> fx_take_applied(FxSession& session);
void fx_merge_applied(FxSession& session, const FxApplied& applied);

// The sessions whose next fx start is a compaction run.
void mark_compact_spawn(std::string_view session_id, bool on);
bool take_compact_spawn(std::string_view session_id);

std::optional<records::Effort> effort_named(std::string_view name);
std::string_view effort_word(records::Effort effort);

}  // namespace nolm::fx
