#pragma once
// A page's console messages as the actions that read them answer them.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace nolm::browser {

struct ConsoleEntry {
  std::uint32_t flag = 0;  // 1 for an error, 0 for any other message
  std::string text;
};

// {"level": "error" or "log", "text": …} per entry, in order.
inline std::vector<nlohmann::json> console_entries_to_json(std::vector<ConsoleEntry> entries) {
  std::vector<nlohmann::json> out;
  out.reserve(entries.size());
  for (auto& entry : entries)
    out.push_back({{"level", entry.flag == 1 ? "error" : "log"}, {"text", std::move(entry.text)}});
  return out;
}

}  // namespace nolm::browser
