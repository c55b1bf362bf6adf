/*
 * Words the merge as a short report on the task and answers true once report_since_last_turn,
 * which takes over the task, has finished.
 */
#include "bots/merged_pr.h"

#include "bots/task_updates.h"

namespace nolm::bots {

asio::awaitable<bool> report_task_pr_merged(records::SessionIndexItem task, std::string,
                                            events::EventSink&, uint64_t number) {
  std::string text = "its PR #" + std::to_string(number) + " was merged";
  co_await report_since_last_turn(number, std::move(text), std::move(task));
  co_return true;
}

}  // namespace nolm::bots
