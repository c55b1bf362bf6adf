/*
 * Keeps notes of worktrees made for new sessions and, at a start, undoes those that no index entry
 * accounts for. The sweep loads the index once and tests each readable note against its entries: a
 * match just clears the note, no match removes the worktree first. Clearing comes last, so a sweep
 * cut short finds the note again.
 */
#include "engine/unfinished_worktrees.h"

#include "base/log.h"
#include "git/worktrees.h"
#include "json/codec.h"
#include "store/session_index.h"
#include "store/unfinished.h"

namespace nolm::engine {

namespace {

constexpr const char* kNoteKind = "worktree";

}  // namespace

NOLM_JSON_RECORD(WorktreeNote, "WorktreeNote", field("sessionId", &WorktreeNote::session_id),
                 field("project", &WorktreeNote::project), field("name", &WorktreeNote::name),
                 field("branch", &WorktreeNote::branch, kOmitNone))

asio::awaitable<Result<fs::path>> note_worktree(const WorktreeNote& note) {
  co_return co_await store::note_unfinished(kNoteKind, json::to_string(note));
}

// The session id alone settles it; otherwise the project must match, and then the worktree name or
// the folder. The folder test catches an entry that runs in the worktree without naming it. Paths
// are compared as normalised text, with no look at the disk: /p/a/../x equals /p/x. If no path can
// be formed from the note, the answer is false.
bool names_worktree(const records::SessionIndexItem& item, const WorktreeNote& note) {
  if (item.session_id == note.session_id) return true;
  if (item.project_path != note.project) return false;
  if (item.worktree_name == note.name) return true;
  auto folder = git::worktree_path(note.project, note.name);
  return folder && fs::path(item.cwd).lexically_normal() == fs::path(*folder).lexically_normal();
}

asio::awaitable<Result<>> undo_noted_worktree(const WorktreeNote& note,
                                              const std::vector<records::SessionIndexItem>& index) {
  auto folder = CO_TRY(git::worktree_path(note.project, note.name));
  std::optional<std::string> branch = note.branch;
  for (const auto& item : index) {
    // One entry on the same branch is enough: once reset, the branch is not passed on and only the
    // worktree goes.
    if (branch && item.project_path == note.project && item.branch == branch) branch.reset();
  }
  CO_TRY_DISCARD(co_await git::remove_worktree(note.project, folder, std::move(branch)));
  co_return Result<>{};
}

asio::awaitable<void> undo_unfinished_worktrees() {
  auto notes = co_await store::unfinished_notes(kNoteKind);
  // With no notes the index is not loaded at all.
  if (notes.empty()) co_return;
  auto index = co_await store::load_index();
  if (!index) {
    log_line("[worktree sweep err] " + log_safe(index.error()));
    co_return;
  }
  for (const auto& file : notes) {
    auto note = json::from_str<WorktreeNote>(file.text);
    if (!note) {
      log_line("[worktree sweep err] could not read " + log_safe(file.file.string()) + ": " +
               log_safe(note.error().to_string()));
      continue;
    }
    const bool named = std::ranges::any_of(**index, [&](const records::SessionIndexItem& item) {
      return names_worktree(item, *note);
    });
    if (!named) {
      auto undone = co_await undo_noted_worktree(*note, **index);
      if (!undone) {
        log_line("[worktree sweep err] " + log_safe(note->project) + " " + log_safe(note->name) +
                 ": " + log_safe(undone.error()));
        continue;
      }
      log_line("[worktree sweep] removed the worktree " + log_safe(note->name) + " of " +
               log_safe(note->project) + ", whose session a crash cut before it was recorded");
    }
    // Reached by notes the index accounts for and by those just undone; a failed undo has skipped
    // it.
    co_await store::clear_unfinished(file.file);
  }
}

}  // namespace nolm::engine
