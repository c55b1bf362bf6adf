#pragma once
// Browser automation over one backend: the entry of every agent's browser
// action, the DevTools channel to the backend's tabs, and the tables that
// outlive single actions. Each backend holds one `Automation` of its own;
// two never share a table, a counter or an id.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/result.h"
#include "browser/browser_action.h"
#include "browser/console_entries.h"
#include "browser/driving.h"
#include "browser_automation/backend.h"
#include "recording/screen_recording.h"
#include "runtime/async_mutex.h"

namespace nolm::browser::automation {

// The answer of one action: a text for the agent, a value for programs.
struct BrowserAnswer {
  std::string output;
  nlohmann::json data;
};

// The waits and limits of the actions; tests make them short.
struct Limits {
  std::chrono::milliseconds load_wait{20'000};    // a page settles
  std::chrono::milliseconds appear_wait{20'000};  // wait for a selector, url or text
  std::chrono::milliseconds open_wait{20'000};    // a new tab shows in the list
  std::chrono::milliseconds settle{600};          // a page that never starts loading
  std::chrono::milliseconds wait_cap{60'000};     // wait --ms
  std::chrono::milliseconds tab_poll{50};
  std::chrono::milliseconds appear_poll{250};
  std::chrono::milliseconds call_limit{30'000};  // one DevTools call
  std::chrono::milliseconds layout_pause{150};  // a page lays itself out anew; the click ring shows
  // Input waits for a screenshot in flight until more whole seconds than
  // this have passed.
  std::chrono::milliseconds shots_idle_wait{2'000};
  std::chrono::milliseconds typing_budget{4'000};  // the pauses of one text typed on a recorded tab
  std::chrono::milliseconds capture_tick{33};      // a recording's frames
  std::chrono::milliseconds capture_limit{3'000};  // one frame's capture
  recording::RecordingLimits recording;
};

class Automation {
 public:
  explicit Automation(BrowserBackend& backend);
  ~Automation();
  Automation(const Automation&) = delete;
  Automation& operator=(const Automation&) = delete;

  // One action of an agent on its session's browser.
  asio::awaitable<Result<BrowserAnswer>> drive_browser(std::string session_id,
                                                       BrowserAction action);

  // The DevTools channel: one method on a tab, answered within `limit`.
  asio::awaitable<Result<nlohmann::json>> devtools_call(std::int32_t tab, std::string method,
                                                        nlohmann::json params,
                                                        std::chrono::milliseconds limit);
  // The same within the call limit.
  asio::awaitable<Result<nlohmann::json>> devtools_send(std::int32_t tab, std::string method,
                                                        nlohmann::json params);
  // A DevTools answer for one of this automation's calls (ids 1 to 2^30-1).
  void complete_devtools_call(std::int32_t tab, std::int32_t id, Result<nlohmann::json> result);
  // A page script's value, or what it threw: the exception's description
  // when that is text, else (with no description) the details' text, else
  // "the script threw".
  asio::awaitable<Result<nlohmann::json>> evaluate_script(std::int32_t tab, std::string script);
  // evaluate_script with only the first line of what the script threw.
  asio::awaitable<Result<nlohmann::json>> evaluate(std::int32_t tab, std::string expression);
  asio::awaitable<Result<>> wait_for_load(std::int32_t tab);
  // Until the tab's current page is no longer loading; at once when it is
  // not. Fails with "the page is still loading after {}s".
  asio::awaitable<Result<>> wait_page_loaded(std::int32_t tab);

  // What the backend reports of its tabs.
  void note_navigation(std::int32_t tab);
  void forget_closed_tab(std::int32_t tab);
  // Fails every call waiting on the tab with `error` (its browser died).
  void fail_tab_calls(std::int32_t tab, const std::string& error);
  // The tab's page crashed: its calls fail at once until it is reloaded or
  // sent elsewhere.
  void tab_crashed(std::int32_t tab);
  // `flag` is 1 for an error, 0 for any other message.
  void push_console_message(std::int32_t tab, std::uint32_t flag, std::string text);
  // The session went away: its pinned tab is forgotten.
  void forget_session_automation(std::string_view session_id);
  // The only folder the session's pages may save into.
  static std::filesystem::path download_folder(std::string_view session_id);
  // Chromium's download events for the session's browser.
  void download_began(std::string_view session_id, std::string guid, std::string suggested);
  void download_ended(std::string_view guid, bool completed);

  // Sessions an action runs for now.
  ActiveSessions& active_sessions();
  bool session_is_active(std::string_view session_id);
  // The agent's own tab while it is still open.
  std::optional<std::int32_t> pinned_tab(std::string_view session_id);
  std::optional<std::int32_t> current_tab(std::string_view session_id);

  // What tests read back.
  std::vector<ConsoleEntry> console_messages(std::int32_t tab);
  std::optional<std::chrono::steady_clock::time_point> last_navigation(std::int32_t tab);
  std::size_t pending_calls();
  bool input_in_progress(std::int32_t tab);
  std::pair<std::uint32_t, std::uint32_t> session_viewport(std::string_view session_id);
  // The recorded size of a tab while it is being recorded.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> tab_recording(std::int32_t tab);
  // Being recorded, or shot for the pane: its window stays off screen.
  bool tab_held_for_capture(std::int32_t tab);
  // Frames handed to the encoder by the session's recording, while it runs.
  std::optional<std::uint64_t> recorded_frames(std::string_view session_id);
  // Screenshots its capture task got back, kept or not.
  std::optional<std::uint64_t> captured_frames(std::string_view session_id);
  // Capture tasks still running.
  int capture_tasks();
  // The capture lock when no screenshot or recording holds it (nor waits
  // for it), else none; the idle sweep lets go at once, tests may hold it.
  std::optional<runtime::AsyncMutex::Guard> try_hold_capture();
  // The capture lock in its turn, waited for at most `limit`; none after it.
  asio::awaitable<std::optional<runtime::AsyncMutex::Guard>> hold_capture_within(
      std::chrono::milliseconds limit);

  Limits limits();
  void set_limits(Limits limits);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace nolm::browser::automation
