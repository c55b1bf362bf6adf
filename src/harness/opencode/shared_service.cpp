#include "harness/opencode/shared_service.h"

#include "base/log.h"
#include "runtime/runtime.h"

namespace nolm::opencode {

asio::awaitable<void> keep_opencode_service(std::chrono::steady_clock::duration period) {
  // Said once; a watch that has nothing more to look at ends rather than
  // waking an idle server every period.
  co_await runtime::sleep_for(period);
  log_line("[opencode service] a shared OpenCode service is not available in this build yet.");
}

std::chrono::steady_clock::duration opencode_service_uptime() {
  static const auto started = std::chrono::steady_clock::now();
  return std::chrono::steady_clock::now() - started;
}

}  // namespace nolm::opencode
