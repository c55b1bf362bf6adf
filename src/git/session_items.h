#pragma once
// The session index entries of a new and of a forked session: their
// fields, titles, and branch and folder from a worktree name.

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "records/session_index_item.h"

namespace nolm::git {

// Titles are at most this many characters (Unicode scalar values), "…" included.
inline constexpr size_t kTitleChars = 60;

struct NewSession {
  std::string session_id;
  records::HarnessKind harness;
  std::string cwd;
  std::string project_path;
  std::optional<std::string> worktree;  // its name
  std::optional<std::string> branch;
  std::string prompt;
  std::string model;
  std::optional<records::Effort> effort;
  records::ApprovalPolicy permission_mode = records::ApprovalPolicy::Auto;
  bool fast = false;
  std::optional<std::string> parent_session_id;
};

// One line of the prompt, at most 60 characters and "…".
std::string title_from_prompt(std::string_view prompt);
// The parent's title with one " (fork)" ending.
std::string fork_title(std::string_view title);

records::SessionIndexItem new_session_item(NewSession session);
// The fork of `parent` as `session_id`; in the parent project's worktree
// `worktree` when one is named.
Result<records::SessionIndexItem> fork_session_item(const records::SessionIndexItem& parent,
                                                    std::string session_id,
                                                    std::optional<std::string> worktree);
// The branch a session's folder is on: its worktree's while it has one.
std::optional<std::string> session_git_branch(const records::SessionIndexItem& item);

}  // namespace nolm::git
