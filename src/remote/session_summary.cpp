/*
 * Copies one entry of the session index field by field into the protocol's summary; the status
 * goes out as its serialized text, and the two fields without a counterpart in the entry get fixed
 * values.
 */
#include "remote/session_summary.h"

namespace nolm::remote {

protocol::SessionSummary summarize_session(const records::SessionIndexItem& entry) {
  return protocol::SessionSummary{
      .session_id = entry.session_id,
      .title = entry.title,
      .cwd = entry.cwd,
      .project_path = entry.project_path,
      .branch = entry.branch,
      .worktree_name = entry.worktree_name,
      .status = std::string(records::serialize_session_status(entry.status)),
      .modified = entry.modified,
      .parent_session_id = entry.parent_session_id,
      .hidden = entry.hidden,
      .machine = std::nullopt,
      .held = false,
  };
}

}  // namespace nolm::remote
