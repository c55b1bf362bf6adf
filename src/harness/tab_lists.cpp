/*
 * Turns one tab list into two forms, text lines and JSON rows, in the order given; the text takes
 * its wording from the describe callback, while the rows use the url and title stored in the
 * entry.
 */
#include "harness/tab_lists.h"

namespace nolm::harness {

std::vector<std::string> tab_lines(const std::vector<TabEntry>& tabs,
                                   std::optional<int32_t> current, const TabDescription& describe) {
  std::vector<std::string> lines;
  for (const auto& tab : tabs) {
    std::string line = std::to_string(tab.id) + " ";
    // With no current tab the comparison is false for every id, so no line gets the star.
    line += current == tab.id ? "* " : "  ";
    line += describe(tab.id);
    if (tab.discarded) line += " (discarded, reloads when used)";
    lines.push_back(std::move(line));
  }
  return lines;
}

std::vector<nlohmann::json> tab_rows(const std::vector<TabEntry>& tabs,
                                     std::optional<int32_t> current) {
  std::vector<nlohmann::json> out;
  for (const auto& tab : tabs) {
    out.push_back({{"id", tab.id},
                   {"active", current == tab.id},
                   {"url", tab.url},
                   {"title", tab.title},
                   {"discarded", tab.discarded}});
  }
  return out;
}

}  // namespace nolm::harness
