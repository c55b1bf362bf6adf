#include "folders/served_roots.h"

#include <algorithm>

#include "bots/bot_list.h"
#include "platform/canonical_path.h"
#include "projects/projects.h"
#include "runtime/blocking.h"
#include "store/data_dir.h"
#include "store/session_index.h"

namespace nolm::folders {

bool lies_within(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    // A trailing separator of the root is an empty last component.
    if (r->empty() && std::next(r) == root.end()) return true;
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

Result<fs::path> resolve_blocking(const fs::path& path) {
  // Every client path passes here. The system would stop at a NUL and
  // resolve the text before it: "a.txt\0/../../x" would name a.txt.
  if (path.native().find('\0') != std::string::npos) return std::unexpected(kNulInPath);
  if (!path.is_absolute()) return std::unexpected(kOutsideServed);
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(path, ec);
  if (ec) return std::unexpected(ec.message());
  return resolved;
}

Result<fs::path> confine_blocking(const fs::path& path, const std::vector<fs::path>& roots) {
  auto resolved = resolve_blocking(path);
  if (!resolved) {
    return std::unexpected(resolved.error() == kNulInPath ? kNulInPath : kOutsideServed);
  }
  bool inside = std::any_of(roots.begin(), roots.end(),
                            [&](const fs::path& root) { return lies_within(*resolved, root); });
  if (!inside) return std::unexpected(kOutsideServed);
  return *resolved;
}

asio::awaitable<std::vector<fs::path>> served_roots() {
  std::vector<std::string> wanted;
  if (auto list = co_await projects::load_projects()) {
    for (const auto& p : *list) wanted.push_back(p.path);
  }
  if (auto index = co_await store::load_index(); index && *index) {
    for (const auto& item : **index) {
      wanted.push_back(item.cwd);
      wanted.push_back(item.project_path);
    }
  }
  if (auto bots = co_await bots::read_bots_file()) {
    for (const auto& bot : *bots) wanted.push_back(bot.path);
  }
  if (auto dir = co_await store::resolve_data_dir()) {
    for (const char* sub : {"attachments", "browser/recordings", "browser/shots"}) {
      wanted.push_back((*dir / sub).string());
    }
  }
  auto job = [&wanted] {
    std::vector<fs::path> roots;
    for (const std::string& w : wanted) {
      // An empty or relative entry would stand for the server's own folder.
      if (w.empty() || !fs::path(w).is_absolute()) continue;
      auto canonical = platform::canonical_path(w);
      if (canonical && std::find(roots.begin(), roots.end(), *canonical) == roots.end()) {
        roots.push_back(std::move(*canonical));
      }
    }
    return roots;
  };
  auto roots = co_await runtime::spawn_blocking(std::move(job));
  if (!roots) co_return std::vector<fs::path>{};
  co_return std::move(*roots);
}

asio::awaitable<Result<fs::path>> confine(std::string path) {
  auto roots = co_await served_roots();
  auto job = [&path, &roots] { return confine_blocking(path, roots); };
  auto confined = co_await runtime::spawn_blocking(std::move(job));
  if (!confined) co_return std::unexpected(confined.error());
  co_return std::move(*confined);
}

}  // namespace nolm::folders
