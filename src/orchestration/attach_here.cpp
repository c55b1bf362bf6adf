#include "orchestration/attach_here.h"

namespace nolm::orchestration {

// Comes with the briefing texts of attaching a task to a bot.
asio::awaitable<Result<protocol::response::Session>> attach_task_here(std::string, std::string,
                                                                      dispatch::Caller,
                                                                      events::EventSink&) {
  co_return std::unexpected(
      std::string("attaching a task for a bot of another machine is not available in this build "
                  "yet."));
}

}  // namespace nolm::orchestration
