#pragma once
// One step of the idle-tab sweep: the next tab of the browser list that
// nobody has looked at for half an hour and that may be discarded.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>

namespace nolm::cef {

// The members of a browser-list entry the sweep reads.
struct BrowserEntry {
  bool has_browser = false;  // a live Chromium browser
  std::string session_id;
  std::optional<std::string> error;
  std::optional<int32_t> opener;  // the tab that opened this one as a popup
  std::chrono::steady_clock::time_point last_seen;
  int32_t browser_id = 0;
  bool loading = false;
  bool discarded = false;
  bool closing = false;
};

inline constexpr std::chrono::seconds kIdleTab{1800};

// Goes on from `position`; gives the browser id and session id, or none at
// the end of the list. `ids` holds every entry's browser id, `openers` every
// opener an entry names.
std::optional<std::pair<int32_t, std::string>> next_idle_tab(
    std::span<const BrowserEntry> list, size_t& position, const std::unordered_set<int32_t>& ids,
    const std::unordered_set<int32_t>& openers, std::chrono::steady_clock::time_point now);

}  // namespace nolm::cef
