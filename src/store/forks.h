#pragma once
// Helpers around forking a session: which branch to report for it, the
// copy of its events that the fork's log starts with, and the names of the
// copies it stages before they are moved into place.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/agent_event.h"
#include "records/session_index_item.h"

namespace nolm::store {

// The live branch while the session's worktree stands and the name is not
// empty; otherwise the branch the entry recorded (which may be none).
std::optional<std::string> session_branch(const records::SessionIndexItem& item,
                                          std::optional<std::string_view> live);

// Prepares copied events for the fork `fork_id`, in place: every event moves
// to the fork; a user message without a working directory gets `cwd`; image
// paths of user messages and tool results that lie under `old_root`
// (compared component by component) move under `new_root`. Ids, sequence
// numbers, times and turns stay those of the copied events.
void rebase_forked_events(std::vector<records::AgentEvent>& events, std::string_view fork_id,
                          std::string_view old_root, std::string_view new_root,
                          std::string_view cwd);

// ".<fork id>.<uuid v4>.part": the name of a fork's staged log (beside the
// session logs) and of its staged attachments (beside theirs).
std::string fork_staged_name(std::string_view fork_id);
// True for a staged name whose fork id is a session id (a hyphenated UUID):
// what a fork cut by a crash leaves and the start may remove.
bool is_fork_staged_name(std::string_view name);

// The kind of the unfinished note a fork writes before it stages its copies
// and clears once its index entry is saved: a crash between its log's link
// and that save leaves the note, and the start undoes a fork the index does
// not name.
inline constexpr const char* kForkNoteKind = "fork";
// The note's text for the fork `fork_id`, and the fork id read back from it
// (none for text that names no safe id).
std::string fork_note_text(std::string_view fork_id);
std::optional<std::string> noted_fork_id(std::string_view text);

}  // namespace nolm::store
