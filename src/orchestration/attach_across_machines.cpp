#include "orchestration/attach_across_machines.h"

namespace nolm::orchestration {

boost::asio::awaitable<Result<protocol::SessionSummary>> attach_task_across_machines(
    std::string, bots::Bot, events::EventSink&) {
  co_return std::unexpected(
      std::string("attaching a session of another machine is not available in this build yet."));
}

}  // namespace nolm::orchestration
