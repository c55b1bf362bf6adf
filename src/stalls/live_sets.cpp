/*
 * Holds one replaceable function that produces the live session sets whenever a caller asks.
 */
#include "stalls/live_sets.h"

#include <memory>
#include <mutex>

namespace nolm::stalls {
namespace {

using Source = std::function<LiveSessionSets()>;

std::mutex source_mutex;
std::shared_ptr<const Source> live_source;  // guarded by source_mutex

}  // namespace

LiveSessionSets snapshot_shared_map() {
  std::shared_ptr<const Source> source;
  {
    std::lock_guard lock(source_mutex);
    // The copied pointer keeps the function alive outside the lock, even if it is replaced during
    // the call.
    source = live_source;
  }
  return source ? (*source)() : LiveSessionSets{};
}

void set_live_sets_source(Source source) {
  auto shared = source ? std::make_shared<const Source>(std::move(source)) : nullptr;
  std::lock_guard lock(source_mutex);
  live_source = std::move(shared);
}

}  // namespace nolm::stalls
