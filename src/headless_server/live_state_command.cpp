#include <nlohmann/json.hpp>

#include "dispatch/common_args.h"
#include "dispatch/rows.h"
#include "headless_server/serve_hub.h"

namespace nolm::server {

namespace {

// Taken at once under the hub's lock; nothing waits.
boost::asio::awaitable<LiveSnapshot> live_state_body(dispatch::EmptyArgs) {
  co_return ServeHub::global().snapshot();
}

}  // namespace

void register_live_state() {
  static const dispatch::Row rows[] = {{"live_state", live_state_body}};
  dispatch::install_rows(rows);
}

}  // namespace nolm::server
