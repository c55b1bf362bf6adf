#include "harness/opencode/shared_service.h"

#include "base/log.h"
#include "runtime/runtime.h"

namespace nolm::opencode {

asio::awaitable<void> keep_opencode_service(std::chrono::steady_clock::duration period) {
  bool said = false;
  while (true) {
    co_await runtime::sleep_for(period);
    if (said) continue;
    said = true;
    log_line("[opencode service] a shared OpenCode service is not available in this build yet.");
  }
}

}  // namespace nolm::opencode
