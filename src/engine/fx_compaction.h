#pragma once
// Sessions whose next fx start is a compaction run. Least form of the fx
// harness's list: kept here until the fx launch, which reads it, exists.

#include <string>
#include <string_view>

namespace nolm::engine {

// Removes the session from the list and, with `compact`, adds it at the end.
void mark_fx_compaction(std::string_view session_id, bool compact);
bool is_fx_compaction_pending(std::string_view session_id);

}  // namespace nolm::engine
