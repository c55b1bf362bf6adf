/*
 * Builds a draft's summary by moving texts out of the by-value parameter, so a caller that still
 * needs its draft passes a copy.
 */
#include "protocol/drafts.h"

namespace nolm::protocol {

DraftSummary draft_summary(StoredDraft draft) {
  DraftSummary summary;
  summary.id = std::move(draft.id);
  summary.prompt = std::move(draft.prompt);
  summary.project_path = std::move(draft.project_path);
  summary.harness = std::string(draft.harness.id());
  summary.model = std::move(draft.model);
  // Without an effort, the summary keeps its default-constructed one.
  if (draft.effort)
    summary.effort = std::string(json::Codec<records::Effort>::to_name(*draft.effort));
  summary.use_worktree = draft.use_worktree;
  summary.created = std::move(draft.created);
  return summary;
}

}  // namespace nolm::protocol
