#pragma once
// The folders whose contents clients may list, read and save: every project
// of "projects.json", the working and project folder of every session in
// the index, every bot's folder, and the data directory's "attachments",
// "browser/recordings" and "browser/shots". Paths from clients (any holder
// of the serve token, paired machines and relayed phones included) are made
// canonical, links followed, and must lie inside one of them.

#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"

namespace nolm::folders {

namespace fs = std::filesystem;
namespace asio = boost::asio;

inline constexpr char kOutsideServed[] = "That path is outside the folders Nolm serves.";
inline constexpr char kNulInPath[] = "That path holds a NUL character.";

// Canonical, existing roots; unreadable lists count as empty.
asio::awaitable<std::vector<fs::path>> served_roots();

// True when `path` is `root` or lies below it, compared by component.
bool lies_within(const fs::path& path, const fs::path& root);

// The canonical form of an absolute path whose last components may not
// exist yet (the existing part resolved, links followed); kNulInPath for a
// path holding NUL. Blocking.
Result<fs::path> resolve_blocking(const fs::path& path);

// `path` resolved and required to lie inside one of `roots` (blocking), or
// kOutsideServed. A relative path is refused too.
Result<fs::path> confine_blocking(const fs::path& path, const std::vector<fs::path>& roots);
asio::awaitable<Result<fs::path>> confine(std::string path);

}  // namespace nolm::folders
