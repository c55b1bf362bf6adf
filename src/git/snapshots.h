#pragma once
// Baselines of a turn and what changed since: a tree of the working folder
// written through a private copy of the index (the user's index, branch and
// files are left alone), the default branch's tree, and the diff of a
// baseline against the folder now or a later tree, file by file.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "git/git_run.h"

namespace nolm::git {

namespace asio = boost::asio;
namespace fs = std::filesystem;

enum class FileStatus { Added, Modified, Deleted, Renamed };

struct ChangedFile {
  std::string path;                     // the new path of a rename
  std::optional<std::string> old_path;  // for renames and copies
  FileStatus status = FileStatus::Modified;
  uint32_t added = 0;
  uint32_t removed = 0;
  bool binary = false;

  friend bool operator==(const ChangedFile&, const ChangedFile&) = default;
};

struct Changes {
  std::string base;
  std::string head;
  std::vector<ChangedFile> files;
  uint32_t added = 0;
  uint32_t removed = 0;
};

enum class Unreadable { Binary, TooLarge };

struct FileChange {
  std::optional<std::string> old_text;
  std::optional<std::string> new_text;
  std::optional<Unreadable> unreadable;

  friend bool operator==(const FileChange&, const FileChange&) = default;
};

// 1 to 64 hexadecimal digits.
bool is_tree_id(std::string_view id);

// False only where git can find no repository for `folder`: no GIT_DIR,
// GIT_COMMON_DIR or GIT_OBJECT_DIRECTORY in the environment, and in it or
// any folder above it (as written and as resolved) neither a ".git" file nor
// a ".git" folder or the folder itself with a "HEAD" and "objects" and
// "refs" (or a "commondir"). Asks nothing of git, so a plain folder costs no
// process.
bool may_be_in_repository(const fs::path& folder);

// The tree id of the folder as it is (untracked files in, ignored ones out).
// The private index lives in the temporary folder only for this call, named
// "nolm-index-{pid}-{start ticks}-{uuid v7}" after the process that made it.
asio::awaitable<std::optional<std::string>> snapshot_worktree(fs::path folder);
// Removes the private indexes of the snapshots running now: for a process
// that ends without unwinding them, once their git has been ended.
void remove_running_snapshot_indexes();
// Removes from the temporary folder the private indexes (and their lock
// files) that an earlier process of this user left: only names a snapshot
// gives, regular files of this user, last written before this process
// started, whose maker is no longer running. Nothing without /proc. Returns
// how many went. Blocking.
size_t remove_stale_snapshot_indexes();
// git with GIT_INDEX_FILE; a failure is also written to standard error.
asio::awaitable<Result<std::string>> git_with_index(fs::path folder, fs::path index, GitArgs args);
// The tree of the default branch, or of HEAD when there is none.
asio::awaitable<std::optional<std::string>> base_tree(fs::path folder);
asio::awaitable<bool> object_exists(fs::path folder, std::string id);
// The files changed from the baseline to `head`, or to the folder now
// (newest first) when there is no head.
asio::awaitable<Result<Changes>> changes_since(fs::path folder, std::string baseline,
                                               std::optional<std::string> head);
// "cat-file {mode} -z" with the objects on its standard input: git's bytes.
asio::awaitable<Result<std::string>> cat_file_batch(fs::path folder, std::string mode,
                                                    std::vector<std::string> objects);
// The old and new text of one file between two trees.
asio::awaitable<Result<FileChange>> file_change(fs::path folder, std::string base, std::string head,
                                                std::string path,
                                                std::optional<std::string> old_path);

}  // namespace nolm::git
