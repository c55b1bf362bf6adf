#include "bots/task_updates.h"

#include "base/log.h"

namespace nolm::bots {

boost::asio::awaitable<void> report_since_last_turn(records::SessionIndexItem task, std::string) {
  log_line("[bot since err] " + log_safe(task.session_id) +
           ": task updates for overseeing bots are not available in this build yet.");
  co_return;
}

}  // namespace nolm::bots
