#pragma once
// The process-wide lists of the bots' notes, each behind a lock of its own
// held for one operation on it, and taking one session's entry out of such
// a map (the caller holds the map's lock).

#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

namespace nolm::bots {

template <typename T>
struct Guarded {
  std::mutex lock;
  T list;  // guarded by lock
};

template <class Map>
std::optional<typename Map::mapped_type> take_entry(Map& map, std::string_view key) {
  auto it = map.find(key);
  if (it == map.end()) return std::nullopt;
  auto out = std::move(it->second);
  map.erase(it);
  return out;
}

}  // namespace nolm::bots
