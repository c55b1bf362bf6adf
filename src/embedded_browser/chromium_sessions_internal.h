#pragma once
// The session browsers' pieces as they reach one another: a session's
// Chromium with its tabs' links and its DevTools calls, the table of the
// running ones, and what each piece offers the others (tab events, the
// process, window placement). For this folder's files only.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "embedded_browser/driver.h"
#include "embedded_browser/tab_windows.h"

namespace nolm::headless {
class OutgoingQueue;
}
namespace nolm::runtime {
class ChildProcess;
}

namespace nolm::embedded_browser::chromium_detail {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using Plan = ChromiumDriver::Plan;

struct TabLink {
  std::int32_t tab = 0;
  std::string target_id;
  std::string cdp_session;
  std::set<int> nolm_contexts;
  int nolm_main_context = 0;
  std::map<std::string, std::string> document_requests;  // request id → its latest address
  bool load_seen = false;  // a main-frame load started since the tab was attached
  // The tab's window: Chromium's id for it, and the X window once found.
  int window_id = 0;
  bool asking_window = false;
  std::optional<TabWindows::Frame> bounds;  // Chromium's, when last asked
  TabWindows::Window x_window = 0;
  Clock::time_point find_until{};
  bool finding = false;
  std::optional<Plan> plan;     // what the layout pass wants
  std::optional<Plan> applied;  // what the window has
};

// A window handed to Chromium whose target has not come up yet.
struct PendingWindow {
  std::string url;
  std::int32_t tab = 0;
  bool activate = true;
  Clock::time_point until;
};

using Callback = std::function<void(Result<json>)>;

// One session's Chromium and the DevTools calls to it (session_chromium.cpp).
struct SessionChromium {
  SessionChromium();

  std::string session_id;
  std::shared_ptr<headless::OutgoingQueue> queue;
  std::shared_ptr<runtime::ChildProcess> process;
  int pid = 0;

  std::mutex lock;
  std::map<std::string, TabLink, std::less<>> links;  // by flat session id; guarded by lock
  std::vector<PendingWindow> pending;                 // guarded by lock
  std::set<std::string> strays;                       // shared tabbed windows; guarded by lock
  std::map<std::int32_t, Callback> callbacks;         // own calls; guarded by lock
  std::atomic<std::int32_t> next_id;
  std::atomic<bool> gone{false};

  void send_raw(const json& message);
  void call(std::string method, json params, std::optional<std::string> cdp_session, Callback done);
  // Blocking; none when Chromium went or the limit passed first.
  std::optional<Result<json>> call_and_wait(std::string method, json params,
                                            std::optional<std::string> cdp_session,
                                            std::chrono::milliseconds limit);
  std::optional<TabLink> link_of_tab(std::int32_t tab);
};

// The running Chromiums by session id (session_chromium.cpp).
struct Sessions {
  std::mutex lock;
  std::map<std::string, std::shared_ptr<SessionChromium>, std::less<>> running;  // guarded by lock
};
Sessions& sessions();
// None when the session's Chromium does not run, or is going.
std::shared_ptr<SessionChromium> session_of(std::string_view session_id);
std::shared_ptr<SessionChromium> session_of_tab(std::int32_t tab);

// Tab events (tab_events.cpp).
// One message of the session's Chromium: a reply or an event.
void route(const std::shared_ptr<SessionChromium>& chromium, const json& message);
void forget_tab(SessionChromium& chromium, std::int32_t tab);
void apply_zoom(SessionChromium& chromium, const TabLink& link, double level);

// The process (chromium_process.cpp).
Result<> start_chromium(const std::string& session_id, const std::string& url, std::int32_t tab,
                        bool activate);
// A new window handed to the running Chromium; its target becomes `tab`.
void hand_off(const std::shared_ptr<SessionChromium>& chromium, const std::string& url,
              std::int32_t tab, bool activate);

// Window placement (window_placement.cpp).
void place_tab_window(std::int32_t tab, Plan plan);
bool reveal_window(std::int32_t tab);
bool session_has_focus(std::string_view session_id);

}  // namespace nolm::embedded_browser::chromium_detail
