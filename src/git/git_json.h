/*
 * Pairs the git structs and enums with the JSON keys and strings the interface sees, as
 * declarations only, with no logic of its own. The enums and inner records stand ahead of what is
 * built on them: FileStatus before ChangedFile, ChangedFile before Changes, and Unreadable before
 * FileChange. The quoted names are the contract with the reader of the JSON, so changing one
 * changes the format, while a renamed C++ member only needs its pointer updated here.
 */
#pragma once
// The JSON forms of the git answers the interface reads. Kept apart from the
// operations' headers so that the json headers stay out of them.

#include "git/git_readers.h"
#include "git/repo_queries.h"
#include "git/snapshots.h"
#include "git/work_status.h"
#include "git/worktrees.h"
#include "json/codec.h"

namespace nolm::git {

// Keys are camelCase where members are snake_case, so remote_branches travels as "remoteBranches"
// and default_base as "defaultBase". The two sides are tied only by the pair written in field(),
// which means a key attached to the wrong member of the same type would still compile. A member
// added to one of these structs needs its own field() line here to be part of the declared form.
NOLM_JSON_RECORD(BranchList, "BranchList", field("current", &BranchList::current),
                 field("branches", &BranchList::branches),
                 field("remoteBranches", &BranchList::remote_branches),
                 field("defaultBase", &BranchList::default_base),
                 field("dirty", &BranchList::dirty))

NOLM_JSON_RECORD(Commit, "Commit", field("sha", &Commit::sha), field("parent", &Commit::parent),
                 field("subject", &Commit::subject), field("body", &Commit::body),
                 field("author", &Commit::author), field("authorEmail", &Commit::author_email),
                 field("authoredAt", &Commit::authored_at))

NOLM_JSON_RECORD(WorkStatus, "WorkStatus", field("dirty", &WorkStatus::dirty),
                 field("branch", &WorkStatus::branch), field("upstream", &WorkStatus::upstream),
                 field("ahead", &WorkStatus::ahead),
                 field("defaultBranch", &WorkStatus::default_branch),
                 field("aheadOfBase", &WorkStatus::ahead_of_base))

NOLM_JSON_ENUM(FileStatus, "FileStatus", {"added", FileStatus::Added},
               {"modified", FileStatus::Modified}, {"deleted", FileStatus::Deleted},
               {"renamed", FileStatus::Renamed})

NOLM_JSON_RECORD(ChangedFile, "ChangedFile", field("path", &ChangedFile::path),
                 field("oldPath", &ChangedFile::old_path), field("status", &ChangedFile::status),
                 field("added", &ChangedFile::added), field("removed", &ChangedFile::removed),
                 field("binary", &ChangedFile::binary))

NOLM_JSON_RECORD(Changes, "Changes", field("base", &Changes::base), field("head", &Changes::head),
                 field("files", &Changes::files), field("added", &Changes::added),
                 field("removed", &Changes::removed))

NOLM_JSON_ENUM(Unreadable, "Unreadable", {"binary", Unreadable::Binary},
               {"too_large", Unreadable::TooLarge})

NOLM_JSON_RECORD(FileChange, "FileChange", field("oldText", &FileChange::old_text),
                 field("newText", &FileChange::new_text),
                 field("unreadable", &FileChange::unreadable))

NOLM_JSON_RECORD(WorktreeDisposition, "WorktreeDisposition",
                 field("exists", &WorktreeDisposition::exists),
                 field("changedFiles", &WorktreeDisposition::changed_files),
                 field("unpushedCommits", &WorktreeDisposition::unpushed_commits),
                 field("lockedBy", &WorktreeDisposition::locked_by))

}  // namespace nolm::git
