/*
 * Keeps a session's single thread_id and its per-harness map agent_threads in step. Both changing
 * functions first file an id that the map lacks, then set thread_id, because the reverse order
 * would lose that id.
 */
#include "records/agent_threads.h"

#include <algorithm>

namespace nolm::records {

namespace {

// Files a `threadId` that no harness owns yet under the harness that wrote it.
void file_unowned_thread(SessionIndexItem& item, bool current_worked) {
  if (!item.thread_id) return;
  const bool owned = std::ranges::any_of(
      item.agent_threads, [&](const auto& kept) { return kept.second == *item.thread_id; });
  if (owned) return;
  HarnessKind owner = item.harness;
  // After a switch with no work since, the id belongs to the harness left behind, taken as the
  // last of other_agents. Moving from A to B and on to C without a turn in B files it under A.
  if (item.switched && !current_worked && !item.other_agents.empty())
    owner = item.other_agents.back();
  // emplace leaves an id already kept for this owner as it is.
  item.agent_threads.emplace(std::string(owner.id()), *item.thread_id);
}

}  // namespace

std::optional<std::string> own_thread(const SessionIndexItem& item, const HarnessKind& harness) {
  auto kept = item.agent_threads.find(std::string(harness.id()));
  if (kept != item.agent_threads.end()) return kept->second;
  return std::nullopt;
}

void set_current_thread(SessionIndexItem& item, std::string thread_id) {
  // Passing false means that, in a switched session, an unfiled id goes to the previous harness,
  // so the assignment below does not overwrite it.
  file_unowned_thread(item, false);
  item.agent_threads[std::string(item.harness.id())] = thread_id;
  item.thread_id = std::move(thread_id);
}

void move_threads_to(SessionIndexItem& item, const HarnessKind& target, bool current_worked) {
  // Filing comes before the lookup, so a target that turns out to own the unfiled id gets it
  // straight back.
  file_unowned_thread(item, current_worked);
  item.thread_id = own_thread(item, target);
}

}  // namespace nolm::records
