#pragma once
// The folders whose contents clients may list, read and save: every project
// of "projects.json", the working and project folder of every session in
// the index, every bot's folder, and the data directory's "attachments",
// "browser/recordings" and "browser/shots". Paths from clients (any holder
// of the serve token, paired machines and relayed phones included) are made
// canonical, links followed, and must lie inside one of them.

#include <filesystem>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"

namespace nolm::folders {

namespace fs = std::filesystem;
namespace asio = boost::asio;

inline constexpr char kOutsideServed[] = "That path is outside the folders Nolm serves.";
inline constexpr char kNulInPath[] = "That path holds a NUL character.";

// The canonical roots at one moment; never changed once made.
class ServedRoots {
 public:
  explicit ServedRoots(std::unordered_set<std::string> roots) : roots_(std::move(roots)) {}
  // Whether a canonical path is a root or lies below one: one lookup per
  // component, whatever the number of roots.
  bool contains(const fs::path& canonical) const;

 private:
  std::unordered_set<std::string> roots_;
};

// The served roots; unreadable lists count as empty. Kept between calls and
// brought up to date from what changed since (the index's list, the stamps
// of "projects.json" and "bots.json"), so a call costs the same with any
// number of sessions.
asio::awaitable<std::shared_ptr<const ServedRoots>> served_roots();

// True when `path` is `root` or lies below it, compared by component.
bool lies_within(const fs::path& path, const fs::path& root);

// The canonical form of an absolute path whose last components may not
// exist yet (the existing part resolved, links followed); kNulInPath for a
// path holding NUL. Blocking.
Result<fs::path> resolve_blocking(const fs::path& path);

// `path` resolved and required to lie inside one of `roots` (blocking), or
// kOutsideServed. A relative path is refused too.
Result<fs::path> confine_blocking(const fs::path& path, const ServedRoots& roots);
// The same against the served roots. A refused path first has the wanted
// folders that did not exist when last seen looked up again (a session's
// folder made after its entry).
asio::awaitable<Result<fs::path>> confine(std::string path);

}  // namespace nolm::folders
