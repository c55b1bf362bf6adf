#pragma once
// A stored draft (a record of the drafts file) and the summary the draft
// commands answer with.

#include <optional>
#include <string>

#include "json/codec.h"
#include "protocol/summaries.h"
#include "records/approval_policy.h"
#include "records/effort.h"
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
  std::optional<records::ApprovalPolicy> permission_mode;
};

// The summary takes the texts over; base, fast and permission mode have no
// place in it.
DraftSummary draft_summary(StoredDraft draft);

}  // namespace nolm::protocol
