#pragma once
// Resolving a path to its canonical absolute form.

#include <filesystem>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"

namespace nolm::platform {

// Links followed, "." and ".." resolved; the path must exist. The error is the
// operating system's text. Blocking. Linux paths have no verbatim form, so
// nothing is stripped from the result.
Result<std::filesystem::path> canonical_path(const std::filesystem::path& path);

// canonical_path on the blocking pool; "background task failed" when the job
// cannot deliver its result.
boost::asio::awaitable<Result<std::filesystem::path>> canonicalize_path(std::filesystem::path path);

}  // namespace nolm::platform
