/*
 * Builds index entries in memory: a new session's from its request, a fork's from its parent's
 * entry. Both take the branch from worktree_name when a worktree is named, and both shorten titles
 * by counting characters rather than bytes, so that UTF-8 text is never split. Only a fork can
 * fail, when no path can be made for its worktree.
 */
#include "git/session_items.h"

#include <algorithm>

#include "base/time.h"
#include "base/unicode.h"
#include "git/worktrees.h"

namespace nolm::git {

namespace {

// The first `count` characters of `text` (UTF-8), or all of it.
std::string_view first_chars(std::string_view text, size_t count, bool* cut) {
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character, so only lead bytes are counted and a cut
    // lands just before one.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    // Checked before counting: with a count of 60, text of exactly 60 characters comes back whole,
    // and a 61st sets the cut.
    if (chars == count) {
      *cut = true;
      return text.substr(0, i);
    }
    ++chars;
  }
  *cut = false;
  return text;
}

size_t char_count(std::string_view text) {
  return static_cast<size_t>(std::ranges::count_if(
      text, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The text without its trailing white space; a leading one stays.
std::string_view without_trailing_space(std::string_view text) {
  std::string_view trimmed = trim_white_space(text);
  if (trimmed.empty()) return {};
  // The offset of the trimmed part keeps the leading blanks: "  ab " gives 2 + 2 = 4 bytes, "
  // ab".
  return text.substr(0, static_cast<size_t>(trimmed.data() - text.data()) + trimmed.size());
}

}  // namespace

std::string title_from_prompt(std::string_view prompt) {
  std::string text(trim_white_space(prompt));
  std::ranges::replace(text, '\n', ' ');
  bool cut = false;
  std::string_view head = first_chars(text, kTitleChars, &cut);
  if (!cut) return text;
  return std::string(head) + "\u2026";
}

std::string fork_title(std::string_view title) {
  constexpr std::string_view kEnding = " (fork)";
  std::string_view base = title;
  // Forking "Plan (fork)" gives "Plan (fork)" again, not a second ending.
  if (base.ends_with(kEnding)) base.remove_suffix(kEnding.size());
  // The ending is ASCII, so its 7 bytes are 7 characters: a base of up to 53 fits.
  if (char_count(base) + kEnding.size() <= kTitleChars)
    return std::string(base) + std::string(kEnding);
  // A longer base keeps 60 - 1 - 7 = 52 characters, leaving room for the ellipsis and the ending.
  bool cut = false;
  // A fork's head loses its trailing blanks before the ellipsis; a prompt's
  // title keeps its first 60 characters as they are.
  std::string_view head =
      without_trailing_space(first_chars(base, kTitleChars - 1 - kEnding.size(), &cut));
  return std::string(head) + "\u2026" + std::string(kEnding);
}

records::SessionIndexItem new_session_item(NewSession session) {
  records::SessionIndexItem item;
  item.created = now_rfc3339();
  item.modified = item.created;
  item.session_id = std::move(session.session_id);
  item.harness = session.harness;
  item.cwd = std::move(session.cwd);
  item.project_path = std::move(session.project_path);
  item.model = std::move(session.model);
  item.effort = session.effort;
  item.permission_mode = session.permission_mode;
  item.fast = session.fast;
  item.parent_session_id = std::move(session.parent_session_id);
  if (session.worktree) {
    // Reads the name before the next line moves it away; a branch given beside a worktree is
    // ignored.
    item.branch = worktree_name(*session.worktree);
    item.worktree_name = std::move(session.worktree);
  } else {
    item.branch = std::move(session.branch);
  }
  item.title = title_from_prompt(session.prompt);
  return item;
}

Result<records::SessionIndexItem> fork_session_item(const records::SessionIndexItem& parent,
                                                    std::string session_id,
                                                    std::optional<std::string> worktree) {
  // Starts from a blank entry, not a copy, so a parent field not assigned below is not inherited.
  records::SessionIndexItem item;
  item.created = now_rfc3339();
  item.modified = item.created;
  item.session_id = std::move(session_id);
  item.status = records::SessionStatus::Idle;
  item.harness = parent.harness;
  item.project_path = parent.project_path;
  item.model = parent.model;
  item.issues = parent.issues;
  item.parent_session_id = parent.parent_session_id;
  item.title_locked = parent.title_locked;
  item.effort = parent.effort;
  item.permission_mode = parent.permission_mode;
  item.fast = parent.fast;
  item.switched = parent.switched;
  // The parent's id goes here, while parent_session_id repeats the parent's own.
  item.fork_from = parent.session_id;
  if (worktree) {
    auto path = worktree_path(parent.project_path, *worktree);
    if (!path) return std::unexpected(path.error());
    item.cwd = std::move(*path);
    item.branch = worktree_name(*worktree);
    item.worktree_name = std::move(worktree);
    item.worktree_removed = false;
  } else {
    item.cwd = parent.cwd;
    item.branch = parent.branch;
    item.worktree_removed = parent.worktree_removed;
  }
  item.title = fork_title(parent.title);
  return item;
}

std::optional<std::string> session_git_branch(const records::SessionIndexItem& item) {
  // Same rule as session_worktree_branch, so change both together.
  if (!item.worktree_removed && item.worktree_name) return worktree_name(*item.worktree_name);
  return item.branch;
}

}  // namespace nolm::git
