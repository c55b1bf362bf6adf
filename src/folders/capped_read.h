#pragma once
// Reading whole files within a size limit, in the texts shown to the user.
// The size is checked first and the read stops one byte past the limit, so a
// file that grows in between is refused rather than cut off. Blocking.

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/failure.h"
#include "base/result.h"

namespace nolm::folders {

namespace fs = std::filesystem;

inline constexpr char kNoFile[] = "No file at this path.";
inline constexpr char kNotAFileToShow[] = "Not a file \u2014 nothing to show here.";
inline constexpr char kTooLarge[] = "File is too large to open here.";
inline constexpr char kNotText[] = "Not text \u2014 nothing to show.";

// A read past its limit is told apart from one that failed.
enum class ReadFailureKind { other, too_large };
using ReadFailure = Failure<ReadFailureKind>;

// The size of a regular file, links followed.
Result<uint64_t> regular_file_size(const fs::path& path);
// At most `limit` bytes; more than that is too_large, kTooLarge.
std::expected<std::string, ReadFailure> read_at_most(const fs::path& path, uint64_t limit);
// regular_file_size, then read_at_most.
std::expected<std::string, ReadFailure> read_file_capped(const fs::path& path, uint64_t limit);
// A NUL byte in the first 8,000 bytes; false when the file cannot be read.
bool looks_binary(const fs::path& path);

}  // namespace nolm::folders
