#pragma once
// The retry delays of the loops that poll other machines: a machine whose
// round failed is left out until its retry time; the delay starts at
// `first` and doubles with each further failure up to `longest`. Owned by
// one loop's task, so it takes no lock.

#include <algorithm>
#include <chrono>
#include <map>
#include <string>

namespace nolm::orchestration {

struct MachineBackoff {
  using Clock = std::chrono::steady_clock;
  struct Hold {
    Clock::time_point retry_at;
    std::chrono::seconds delay;
  };
  std::map<std::string, Hold> machines;

  bool waiting(const std::string& id, Clock::time_point now) const {
    auto held = machines.find(id);
    return held != machines.end() && now < held->second.retry_at;
  }
  void succeeded(const std::string& id) { machines.erase(id); }
  // Counted from `started`, the start of the round that failed.
  void failed(const std::string& id, Clock::time_point started, std::chrono::seconds first,
              std::chrono::seconds longest) {
    auto held = machines.find(id);
    const auto delay = held == machines.end() ? first : std::min(held->second.delay * 2, longest);
    machines[id] = Hold{started + delay, delay};
  }
};

}  // namespace nolm::orchestration
