#pragma once
// Moving a file over another that may be in use.

#include <filesystem>

#include "base/result.h"

namespace nolm::platform {

// Renames `source` to `destination`. An existing destination is first moved
// aside to ".nolm.old.<pid>.<nanoseconds>" in its folder and put back when
// the rename fails, or removed when it succeeds. Blocking. The error is the
// operating system's text for the failed rename.
Result<void> replace_file(const std::filesystem::path& source,
                          const std::filesystem::path& destination);

}  // namespace nolm::platform
