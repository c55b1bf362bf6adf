#include <nlohmann/json.hpp>

#include "base/log.h"
#include "dispatch/args.h"
#include "dispatch/bodies.h"
#include "server/serve_hub.h"

namespace nolm::server {

void register_live_state() {
  // Taken at once under the hub's lock; nothing waits.
  auto body = [](dispatch::EmptyArgs) -> boost::asio::awaitable<nlohmann::json> {
    co_return ServeHub::global().snapshot();
  };
  if (!dispatch::bind_body<dispatch::EmptyArgs>("live_state", body))
    log_line("[dispatch err] could not bind live_state");
}

}  // namespace nolm::server
