#include "embedded_browser/idle_tabs.h"

namespace nolm::embedded_browser {

std::optional<std::pair<int32_t, std::string>> next_idle_tab(
    std::span<const BrowserEntry> list, size_t& position, const std::unordered_set<int32_t>& ids,
    const std::unordered_set<int32_t>& openers, std::chrono::steady_clock::time_point now) {
  while (position < list.size()) {
    const BrowserEntry& tab = list[position++];
    if (!tab.has_browser || tab.discarded || tab.loading || tab.closing || tab.error) continue;
    if (std::chrono::duration_cast<std::chrono::seconds>(now - tab.last_seen) < kIdleTab) continue;
    // A popup stays while its opener is listed; a tab stays while its popup is.
    if (tab.opener && ids.contains(*tab.opener)) continue;
    if (openers.contains(tab.browser_id)) continue;
    return std::pair{tab.browser_id, tab.session_id};
  }
  return std::nullopt;
}

}  // namespace nolm::embedded_browser
