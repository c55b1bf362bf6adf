#pragma once
// Browser automation on the headless Chromium, as the agents' browser
// requests reach it. Least form: no headless Chromium runs in this build,
// so no session has a tab and every action answers that automation is not
// available; the automation layer installs its runner here.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "browser/browser_action.h"
#include "browser/driving.h"

namespace nolm::headless {

namespace asio = boost::asio;

struct ActionOutput {
  std::string output;
  std::string data_json = "null";  // the action's JSON value, as text
};

// What one action runs with.
struct CallScope {
  uint64_t call = 0;
  browser::BrowserAction action;
  std::optional<int64_t> tab;
  std::string name;
  bool interaction = false;
};

browser::DrivingList& driving();

// The session's tab: its recorded current tab (for open only when it is
// not flagged and still open), else the session's browser; none here.
std::optional<int64_t> session_tab(std::string_view session_id, bool for_open);
// "tab {} closed" unless the tab is in the headless tab list.
Result<> check_tab_open(int64_t tab);

asio::awaitable<Result<ActionOutput>> run_browser_action(std::string session_id, CallScope scope);

using ActionRunner =
    std::function<asio::awaitable<Result<ActionOutput>>(std::string session_id, CallScope scope)>;
// An empty runner puts the not-available answer back.
void set_action_runner(ActionRunner runner);

}  // namespace nolm::headless
