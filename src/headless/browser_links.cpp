#include "headless/browser_links.h"

#include <map>
#include <mutex>
#include <optional>

namespace nolm::headless {

namespace {

struct BrowserLinks {
  std::mutex mutex;  // held for a lookup, insert or removal, never across a wait
  std::map<std::string, BrowserLink, std::less<>> links;
};

BrowserLinks& browser_links() {
  static auto* links = new BrowserLinks();
  return *links;
}

}  // namespace

void insert_browser_link(std::string session_id, BrowserLink link) {
  std::optional<BrowserLink> replaced;
  auto& all = browser_links();
  std::lock_guard lock(all.mutex);
  auto [it, inserted] = all.links.try_emplace(std::move(session_id), std::move(link));
  if (!inserted) {
    replaced.emplace(std::move(it->second));
    it->second = std::move(link);
  }
}

bool has_browser_link(std::string_view session_id) {
  auto& all = browser_links();
  std::lock_guard lock(all.mutex);
  return all.links.contains(session_id);
}

void close_session_browser(std::string_view session_id) {
  std::optional<BrowserLink> closed;
  auto& all = browser_links();
  std::lock_guard lock(all.mutex);
  auto it = all.links.find(session_id);
  if (it == all.links.end()) return;
  closed.emplace(std::move(it->second));
  all.links.erase(it);
}

}  // namespace nolm::headless
