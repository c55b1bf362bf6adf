#pragma once
// Small store utilities around sessions, and the durable writer of private files.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/uuid.h"

namespace nolm::store {

// Three words such as "amber-teal-harbor", picked by a new UUID v7. Whether
// the name is taken is the caller's concern.
std::string random_worktree_name();

// The name that `uuid` picks: the low five bits of its bytes 13, 14 and 15
// index the three word tables.
std::string worktree_name_from(const Uuid& uuid);

// The project folder holding a Claude Code worktree directory, else `dir`.
std::string project_root_of(std::string_view dir);

// Writes `contents` to a new sibling "<file name>.nolm-<uuid v7>" (mode 0600,
// created exclusively), syncs it to disk and renames it over `target`. On
// failure the temporary file is removed and the operating system's error text
// is returned unchanged; the target keeps its old contents. Blocking.
Result<void> write_atomic_sync(const std::filesystem::path& target, std::string_view contents);

}  // namespace nolm::store
