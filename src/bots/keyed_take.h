#pragma once
// Taking one session's entry out of a process-wide map (the caller holds
// the map's lock).

#include <optional>
#include <string_view>
#include <utility>

namespace nolm::bots {

template <class Map>
std::optional<typename Map::mapped_type> take_entry(Map& map, std::string_view key) {
  auto it = map.find(key);
  if (it == map.end()) return std::nullopt;
  auto out = std::move(it->second);
  map.erase(it);
  return out;
}

}  // namespace nolm::bots
