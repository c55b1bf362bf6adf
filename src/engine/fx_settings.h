#pragma once
// What the send path keeps of a running fx agent: whether it was started as
// a compaction run, the settings fx reported as applied, and the settings
// held back until its running turn ends; and the sessions whose next fx
// start is a compaction run. Least form of the fx harness's state: the fx
// harness fills the applied settings and reads the list when it launches.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "harness/models_cache.h"
#include "records/approval_policy.h"
#include "records/effort.h"

namespace nolm::engine {

struct FxApplied {
  std::optional<std::string> model;
  std::optional<bool> fast;
  std::optional<records::ApprovalPolicy> permission_mode;
  std::optional<records::Effort> effort;
};

struct FxDeferred {
  std::optional<harness::ModelOption> model;
  records::ApprovalPolicy permission_mode = records::ApprovalPolicy::Auto;
  std::optional<records::Effort> effort;
  bool fast = false;
};

struct FxState {
  bool compaction_run = false;  // set once at start
  std::mutex lock;
  FxApplied applied;                   // guarded by lock
  std::optional<FxDeferred> deferred;  // guarded by lock
};
using FxStateCell = std::shared_ptr<FxState>;

FxApplied take_fx_applied(FxState& state);
void defer_fx_settings(FxState& state, FxDeferred settings);
std::optional<FxDeferred> take_fx_deferred_settings(FxState& state);

// Removes the session from the list and, with `compact`, adds it at the end.
void mark_fx_compaction(std::string_view session_id, bool compact);
bool is_fx_compaction_pending(std::string_view session_id);

}  // namespace nolm::engine
