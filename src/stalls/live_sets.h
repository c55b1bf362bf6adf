#pragma once
// Which sessions are occupied right now, as the local server's live state
// has them: waiting on the user, running background work, serving ports or
// holding queued messages. Background passes take one copy per pass and test
// any number of sessions against it without a lock.

#include <functional>
#include <string>
#include <unordered_set>

namespace nolm::stalls {

struct LiveSessionSets {
  // Sessions with an open ask or a pending secret request.
  std::unordered_set<std::string> asking;
  std::unordered_set<std::string> background;
  std::unordered_set<std::string> serving;
  std::unordered_set<std::string> queued;
};

// The sets as they stand now; four empty sets while no live state is kept
// (no server in this process). Synchronous, never fails.
LiveSessionSets snapshot_shared_map();

// The live state lives with the local server, above this area: the server
// installs the copy here when it starts (an empty function removes it).
void set_live_sets_source(std::function<LiveSessionSets()> source);

}  // namespace nolm::stalls
