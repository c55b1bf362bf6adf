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

namespace nolm::embedded_browser {

// One tab of the embedded browser; the sweep reads the first group.
struct BrowserEntry {
  bool has_browser = false;  // a live page target of the session's Chromium
  std::string session_id;
  std::optional<std::string> error;
  std::optional<int32_t> opener;  // the tab that opened this one as a popup
  std::chrono::steady_clock::time_point last_seen;
  int32_t browser_id = 0;  // the tab id
  bool loading = false;
  bool discarded = false;
  bool closing = false;

  std::string url;
  std::string title;
  std::string favicon;
  std::optional<std::string> background;  // "rgb(r, g, b)"
  std::optional<std::string> stashed_error;
  bool can_go_back = false;
  bool can_go_forward = false;
  bool load_started = false;
  bool creating = false;
  std::string target_id;         // Chromium's page target
  std::string devtools_session;  // the flat session attached to it
  std::uint64_t window = 0;      // its X window, once found
  double zoom_level = 0;         // kept per tab, set again after navigations
};

inline constexpr std::chrono::seconds kIdleTab{1800};

// Goes on from `position`; gives the browser id and session id, or none at
// the end of the list. `ids` holds every entry's browser id, `openers` every
// opener an entry names.
std::optional<std::pair<int32_t, std::string>> next_idle_tab(
    std::span<const BrowserEntry> list, size_t& position, const std::unordered_set<int32_t>& ids,
    const std::unordered_set<int32_t>& openers, std::chrono::steady_clock::time_point now);

}  // namespace nolm::embedded_browser
