#pragma once
// The first prompt of a session started on a pull request: a note saying
// which branch its tree is on and how to update the pull request, placed as
// the prompt's second paragraph.

#include <string>
#include <string_view>

namespace nolm::session_actions {

// `detached`: another tree has the branch checked out, so this one is at its
// tip. The caller passes "origin" when the pull request's remote is unknown.
std::string pr_session_prompt(std::string_view prompt, std::string_view branch,
                              std::string_view remote, bool detached);

}  // namespace nolm::session_actions
