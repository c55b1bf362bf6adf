#pragma once
// The records of a JSON-lines file, one value a line.

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace nolm::harness::testing {

inline std::vector<nlohmann::json> jsonl(const std::string& text) {
  std::vector<nlohmann::json> out;
  size_t from = 0;
  while (from < text.size()) {
    size_t end = text.find('\n', from);
    out.push_back(nlohmann::json::parse(text.substr(from, end - from)));
    if (end == std::string::npos) break;
    from = end + 1;
  }
  return out;
}

}  // namespace nolm::harness::testing
