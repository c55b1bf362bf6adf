#pragma once
// Resolving a path to its canonical absolute form.

#include <filesystem>

#include "base/result.h"

namespace nolm::platform {

// Links followed, "." and ".." resolved; the path must exist. The error is the
// operating system's text. Blocking. Linux paths have no verbatim form, so
// nothing is stripped from the result.
Result<std::filesystem::path> canonical_path(const std::filesystem::path& path);

// The asynchronous canonicalize_path, which runs canonical_path on the
// runtime's blocking pool and answers "background task failed" when that job
// fails, is declared here once the runtime offers its blocking pool.

}  // namespace nolm::platform
