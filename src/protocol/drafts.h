#pragma once
// A stored draft (the typed reading of an element of the drafts file) and the summary the draft
// commands answer with.

#include <optional>
#include <string>

#include "json/codec.h"
#include "protocol/summaries.h"
#include "records/approval_policy.h"
#include "records/effort.h"
#include "records/empty_if_unknown.h"
#include "records/harness_kind.h"

namespace nolm::protocol {

struct StoredDraft {
  std::string id;
  std::string prompt;
  std::string project_path;
  records::HarnessKind harness = records::HarnessKind::Kind::ClaudeCode;
  std::string model;
  std::optional<records::Effort> effort;
  bool use_worktree = false;
  std::string created;
  std::optional<std::string> base;
  bool fast = false;
  records::ApprovalPolicy permission_mode = records::ApprovalPolicy::Manual;
  friend bool operator==(const StoredDraft&, const StoredDraft&) = default;
};
// In the order of its array form; "effort" and "base" are written as null
// when none, and a stored model "unknown" reads as empty. The start's mark
// ("startingSession") is a key of the stored value only.
NOLM_JSON_RECORD(StoredDraft, "StoredDraft", field("id", &StoredDraft::id),
                 field("prompt", &StoredDraft::prompt),
                 field("projectPath", &StoredDraft::project_path),
                 field("harness", &StoredDraft::harness),
                 field<records::EmptyIfUnknown>("model", &StoredDraft::model),
                 field("effort", &StoredDraft::effort),
                 field("permissionMode", &StoredDraft::permission_mode),
                 field("fast", &StoredDraft::fast),
                 field("useWorktree", &StoredDraft::use_worktree),
                 field("base", &StoredDraft::base), field("created", &StoredDraft::created))

// The summary takes the texts over; base, fast and permission mode have no
// place in it.
DraftSummary draft_summary(StoredDraft draft);

}  // namespace nolm::protocol
