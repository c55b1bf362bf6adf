#pragma once
// A worktree made for a new session exists before the session's index
// entry names it. Its note is written first and cleared once the entry is
// saved or the worktree undone, so that a crash between the two leaves
// nothing that no session names: the next start removes what was noted and
// never recorded, with the branch made for it.

#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "records/session_index_item.h"

namespace nolm::engine {

namespace asio = boost::asio;
namespace fs = std::filesystem;

struct WorktreeNote {
  std::string session_id;
  std::string project;
  std::string name;
  // The branch that making the worktree creates, when it did not exist.
  std::optional<std::string> branch;
  friend bool operator==(const WorktreeNote&, const WorktreeNote&) = default;
};

// Writes the note; answers its file.
asio::awaitable<Result<fs::path>> note_worktree(const WorktreeNote& note);

// Whether an entry of the index names the note's session or its worktree.
bool names_worktree(const records::SessionIndexItem& item, const WorktreeNote& note);

// Removes the noted worktree and the branch made for it; the branch stays
// when an entry of `index` names it.
asio::awaitable<Result<>> undo_noted_worktree(const WorktreeNote& note,
                                              const std::vector<records::SessionIndexItem>& index);

// For the start, before any session runs: each note whose session the index
// names is cleared; the others' worktrees are undone, then cleared. Nothing
// is removed while the index cannot be read; failures are logged
// ("[worktree sweep err] …") and their notes kept for the next start.
asio::awaitable<void> undo_unfinished_worktrees();

}  // namespace nolm::engine
