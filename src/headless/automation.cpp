#include "headless/automation.h"

#include <memory>
#include <mutex>

namespace nolm::headless {
namespace {

std::mutex runner_mutex;
std::shared_ptr<const ActionRunner> installed;  // guarded by runner_mutex

}  // namespace

browser::DrivingList& driving() {
  static browser::DrivingList list;
  return list;
}

std::optional<int64_t> session_tab(std::string_view, bool) { return std::nullopt; }

Result<> check_tab_open(int64_t tab) {
  return std::unexpected("tab " + std::to_string(tab) + " closed");
}

asio::awaitable<Result<ActionOutput>> run_browser_action(std::string session_id, CallScope scope) {
  std::shared_ptr<const ActionRunner> runner;
  {
    std::lock_guard guard(runner_mutex);
    runner = installed;
  }
  if (!runner)
    co_return std::unexpected("headless browser automation is not available in this build yet.");
  auto done = co_await (*runner)(std::move(session_id), std::move(scope));
  co_return done;
}

void set_action_runner(ActionRunner runner) {
  auto shared = runner ? std::make_shared<const ActionRunner>(std::move(runner)) : nullptr;
  std::lock_guard guard(runner_mutex);
  installed = std::move(shared);
}

}  // namespace nolm::headless
