#pragma once
// A session's open browser tabs as an agent reads them: one text line or one
// JSON object per tab, marking the current tab and the discarded ones.

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace nolm::harness {

struct TabEntry {
  int32_t id = 0;
  std::string url;
  std::string title;
  bool discarded = false;
};

// The browser automation's description of a tab id ("title — url", the URL
// alone, or "no tab" for an id it no longer knows).
using TabDescription = std::function<std::string(int32_t id)>;

// "{id} {* or two spaces}{description}{ (discarded, reloads when used)}".
std::vector<std::string> tab_lines(const std::vector<TabEntry>& tabs,
                                   std::optional<int32_t> current, const TabDescription& describe);
// {"id", "active", "url", "title", "discarded"} per tab.
std::vector<nlohmann::json> tab_rows(const std::vector<TabEntry>& tabs,
                                     std::optional<int32_t> current);

}  // namespace nolm::harness
