#pragma once
// A page's console messages as the actions that read them answer them.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace nolm::browser {

struct ConsoleEntry {
  bool error = false;
  std::string text;
};

// {"level": "error" or "log", "text": …} per entry, in order.
inline std::vector<nlohmann::json> console_entries_to_json(std::vector<ConsoleEntry> entries) {
  std::vector<nlohmann::json> out;
  out.reserve(entries.size());
  for (auto& entry : entries)
    out.push_back({{"level", entry.error ? "error" : "log"}, {"text", std::move(entry.text)}});
  return out;
}

}  // namespace nolm::browser
