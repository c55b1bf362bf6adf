/*
 * Runs one Chromium per session over a DevTools pipe and makes each of its page windows a tab. A
 * window is asked for by starting Chromium or by handing the address to the running one, and waits
 * as a PendingWindow until attach_page matches its target and stores a TabLink. A reader thread
 * per Chromium routes replies to callbacks and events to the registry and automation, while window
 * placement runs on the main thread in settle_window. Both sides share SessionChromium under its
 * lock, which is released before callbacks, registry calls or new calls. When the pipe ends,
 * on_chromium_gone fails what waits and forgets the tabs.
 */
#include "browser/embedded/chromium_sessions.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "browser/embedded/automation.h"
#include "browser/embedded/main_thread.h"
#include "browser/embedded/pane_commands.h"
#include "browser/embedded/pane_keys.h"
#include "browser/embedded/picker.h"
#include "browser/embedded/registry.h"
#include "browser/embedded/runtime_status.h"
#include "browser/embedded/session_browser.h"
#include "browser/embedded/settings.h"
#include "browser/embedded/tab_control.h"
#include "browser/embedded/tab_store.h"
#include "browser/embedded/tab_windows.h"
#include "browser/embedded/world_script.h"
#include "browser/folders/session_folders.h"
#include "headless/cdp.h"
#include "headless/launch.h"
#include "platform/chromium_pipe.h"
#include "runtime/child_process.h"
#include "store/data_dir.h"
#include "store/utilities.h"

namespace nolm::embedded_browser {

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// What is known of one attached page. Code mostly works on a copy taken under the session's lock;
// a change has to be made to the entry in `links`, found again under the lock, or it is lost with
// the copy.
struct TabLink {
  std::int32_t tab = 0;
  std::string target_id;
  std::string cdp_session;
  // Contexts of the app's own script world, one or more per page because frames have theirs.
  // Console messages are told apart by membership here.
  std::set<int> nolm_contexts;
  // The one belonging to the main frame; 0 while none is known.
  int nolm_main_context = 0;
  std::map<std::string, std::string> document_requests;  // request id → its latest address
  bool load_seen = false;  // a main-frame load started since the tab was attached
  // The tab's window: Chromium's id for it, and the X window once found.
  int window_id = 0;
  // A Browser.getWindowForTarget call is on its way, so a further layout pass does not send a
  // second one.
  bool asking_window = false;
  std::optional<TabWindows::Frame> bounds;  // Chromium's, when last asked
  // 0 until settle_window has found and adopted the window.
  TabWindows::Window x_window = 0;
  // When the search for the X window gives up for now; set once Chromium has named the window and
  // moved on after each fruitless search.
  Clock::time_point find_until{};
  // A timer thread for the next look is running; this keeps it to one per tab.
  bool finding = false;
  std::optional<ChromiumDriver::Plan> plan;     // what the layout pass wants
  std::optional<ChromiumDriver::Plan> applied;  // what the window has
};

// A window that was asked for and has not shown up yet. It carries the tab number promised to the
// caller and is matched by address in attach_page; past `until` it no longer counts.
struct PendingWindow {
  std::string url;
  std::int32_t tab = 0;
  bool activate = true;
  Clock::time_point until;
};

using Callback = std::function<void(Result<json>)>;

// One running Chromium. It is held by shared_ptr from the session table, the reader thread and
// pending callbacks, so it outlives its removal from the table for as long as one of them still
// works with it.
struct SessionChromium {
  std::string session_id;
  // Shared with the writer thread, which sends what is pushed here down the pipe.
  std::shared_ptr<headless::OutgoingQueue> queue = std::make_shared<headless::OutgoingQueue>();
  std::shared_ptr<runtime::ChildProcess> process;
  // Needed to find the process's X windows; 0 before the start.
  int pid = 0;

  std::mutex lock;
  std::map<std::string, TabLink, std::less<>> links;  // by flat session id; guarded by lock
  std::vector<PendingWindow> pending;                 // guarded by lock
  std::set<std::string> strays;                       // shared tabbed windows; guarded by lock
  std::map<std::int32_t, Callback> callbacks;         // own calls; guarded by lock
  // Numbers from kFirstCdpId up belong to calls made here, lower ones to automation's calls passed
  // through send_message; route tells the two kinds of reply apart by this bound.
  std::atomic<std::int32_t> next_id{headless::kFirstCdpId};
  // Set when the pipe has ended. session_of treats such a Chromium as absent even while it is
  // still in the table.
  std::atomic<bool> gone{false};

  void send_raw(const json& message) {
    if (auto framed = headless::frame_message(message)) queue->push(std::move(*framed));
  }

  // Sends a command and returns at once; `done` later runs on the reader thread, or gets an error
  // when Chromium goes. Do not call this with a callback while holding `lock`: it takes that lock
  // itself, and the mutex is not recursive.
  void call(std::string method, json params, std::optional<std::string> cdp_session,
            Callback done) {
    const std::int32_t id = next_id.fetch_add(1);
    json message = {{"id", id}, {"method", std::move(method)}, {"params", std::move(params)}};
    if (cdp_session) message["sessionId"] = *cdp_session;
    // Stored before the message goes out, since the reply may reach the reader thread before this
    // function returns.
    if (done) {
      std::lock_guard guard(lock);
      callbacks.emplace(id, std::move(done));
    }
    send_raw(message);
  }

  // Blocking; none when Chromium went or the limit passed first.
  std::optional<Result<json>> call_and_wait(std::string method, json params,
                                            std::optional<std::string> cdp_session,
                                            std::chrono::milliseconds limit) {
    // The promise is shared because a std::function must be copyable, and because a reply that
    // comes after the limit still needs somewhere to go. The reader thread must not wait here: it
    // is the one that delivers the reply. If the pipe ends first, the answer is the error
    // "Chromium exited".
    auto reply = std::make_shared<std::promise<Result<json>>>();
    auto answer = reply->get_future();
    call(std::move(method), std::move(params), std::move(cdp_session),
         [reply](Result<json> r) { reply->set_value(std::move(r)); });
    if (answer.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return answer.get();
  }

  // Gives a copy, usable after the lock is released but possibly out of date by then. The map is
  // keyed by DevTools session, hence the walk.
  std::optional<TabLink> link_of_tab(std::int32_t tab) {
    std::lock_guard guard(lock);
    for (const auto& [id, link] : links)
      if (link.tab == tab) return link;
    return std::nullopt;
  }
};

std::atomic<std::uint64_t> g_refused_popups{0};

// Counts and logs a refused window; the caller has to close the target itself.
void refuse_popup(const std::string& session_id, std::size_t cap) {
  g_refused_popups.fetch_add(1);
  log_line("[browser] " + log_safe(session_id) + ": popup refused at " + std::to_string(cap) +
           " tabs");
}

// The table's lock is separate from the one in each SessionChromium; it covers the map, not what
// the entries point to.
struct Sessions {
  std::mutex lock;
  std::map<std::string, std::shared_ptr<SessionChromium>, std::less<>> running;  // guarded by lock
  std::vector<std::string> extra;                                                // guarded by lock
};

// Deliberately not destroyed, so detached threads can still reach it while the process exits.
Sessions& sessions() {
  static auto* s = new Sessions();
  return *s;
}

// Null both for a session without Chromium and for one whose pipe has ended but whose entry is not
// yet removed.
std::shared_ptr<SessionChromium> session_of(std::string_view session_id) {
  auto& s = sessions();
  std::lock_guard guard(s.lock);
  auto it = s.running.find(session_id);
  if (it == s.running.end() || it->second->gone) return nullptr;
  return it->second;
}

std::shared_ptr<SessionChromium> session_of_tab(std::int32_t tab) {
  auto session = registry().browser_session_for(tab);
  return session ? session_of(*session) : nullptr;
}

// Forgives one final slash, because Chromium may report an address with one that was asked for
// without it. "x" equals "x/", but "x//" does not equal "x".
bool same_url(std::string_view a, std::string_view b) {
  if (a == b) return true;
  auto trimmed = [](std::string_view u) {
    if (u.ends_with("/")) u.remove_suffix(1);
    return u;
  };
  return trimmed(a) == trimmed(b);
}

bool is_http(std::string_view url) {
  return url.starts_with("http://") || url.starts_with("https://");
}

// about:blank opens a tabbed page with --app; an empty page does not.
std::string window_url(const std::string& url) {
  return url.empty() || url == "about:blank" ? std::string(kBlankWindowPage) : url;
}

// Joins console arguments with spaces: the string "a", the number 3 and an undefined give "a 3
// undefined". Strings go in without quotes, other plain values as JSON, and objects sent without a
// value by their description.
std::string console_text(const json& args) {
  std::string out;
  if (!args.is_array()) return out;
  for (const auto& arg : args) {
    if (!out.empty()) out += ' ';
    if (arg.contains("value")) {
      const auto& v = arg["value"];
      out += v.is_string() ? v.get<std::string>() : v.dump();
    } else if (arg.contains("description") && arg["description"].is_string()) {
      out += arg["description"].get<std::string>();
    } else if (arg.contains("type") && arg["type"] == "undefined") {
      out += "undefined";
    }
  }
  return out;
}

// The layout touches windows and therefore runs on the main thread; callers here are usually on a
// reader thread.
void schedule_layout() {
  (void)post_to_main_thread([] { apply_browser_layout(); });
}

// Called after the tab's link has been erased and without the lock. Waiting calls are failed
// first, so that whoever waits on them gets an answer before the tab's other state goes.
void forget_tab(SessionChromium& chromium, std::int32_t tab) {
  automation().fail_tab_calls(tab, "that tab is gone");
  automation().forget_closed_tab(tab);
  end_pick(tab);
  if (registry().forget_target(tab)) after_tab_closed(chromium.session_id);
  schedule_layout();
}

// Works out whether back and forward are possible from the history. With 3 entries and index 1
// both are; with index 2 only back is, since 2 + 1 is not below 3. A failed reply leaves both
// false but still records the loading state.
void refresh_history_state(const std::shared_ptr<SessionChromium>& chromium, std::int32_t tab,
                           const std::string& cdp_session, bool loading) {
  chromium->call("Page.getNavigationHistory", json::object(), cdp_session,
                 [tab, loading](Result<json> r) {
                   bool back = false, forward = false;
                   if (r && r->is_object() && (*r)["entries"].is_array()) {
                     const auto size = static_cast<long>((*r)["entries"].size());
                     const long index = (*r).value("currentIndex", 0L);
                     back = index > 0;
                     forward = index + 1 < size;
                   }
                   registry().note_loading_state(tab, loading, back, forward);
                 });
}

// Zooms through the root element's style. The script runs in the app's own world when its context
// is known, otherwise in the page's default one; style changes act on the same document either
// way.
void apply_zoom(SessionChromium& chromium, const TabLink& link, double level) {
  const std::string expression =
      "document.documentElement.style.zoom = '" + std::to_string(zoom_factor(level)) + "'; true";
  json params = {{"expression", expression}};
  if (link.nolm_main_context) params["contextId"] = link.nolm_main_context;
  chromium.call("Runtime.evaluate", std::move(params), link.cdp_session, nullptr);
}

// A main-frame load ended. Title changes do not always come as target
// events: read it once loaded, asked first so that it is there by the time
// the tab stops loading.
void on_load_stopped(const std::shared_ptr<SessionChromium>& chromium, const TabLink& link) {
  const std::int32_t tab = link.tab;
  chromium->call(
      "Target.getTargetInfo", {{"targetId", link.target_id}}, std::nullopt, [tab](Result<json> r) {
        if (!r || !r->is_object()) return;
        const std::string title = r->value("targetInfo", json::object()).value("title", "");
        auto state = registry().tab_state(tab);
        if (state && state->title != title) registry().note_title(tab, title);
      });
  refresh_history_state(chromium, tab, link.cdp_session, false);
  // The zoom sits in the old document's style and went with it, so a level other than 0 is set
  // again on the new one.
  if (auto live = registry().live_tab(tab); live && live->zoom_level != 0)
    apply_zoom(*chromium, link, live->zoom_level);
}

// Asked after Page.enable: a load that had not ended by then sends its
// own events. The window's first, empty document is complete too, before
// its navigation has begun: it is no loaded page.
constexpr std::string_view kLoadedScript =
    "document.readyState === 'complete' && location.href !== 'about:blank'";

void ask_if_loaded(const std::shared_ptr<SessionChromium>& chromium,
                   const std::string& cdp_session) {
  chromium->call("Runtime.evaluate", {{"expression", kLoadedScript}, {"returnByValue", true}},
                 cdp_session, [chromium, cdp_session](Result<json> r) {
                   if (!r || !r->is_object()) return;
                   if (r->value("result", json::object()).value("value", json()) != true) return;
                   std::optional<TabLink> link;
                   {
                     std::lock_guard guard(chromium->lock);
                     auto it = chromium->links.find(cdp_session);
                     // A load that began after attaching will report its own end; answering here
                     // as well would handle it twice.
                     if (it == chromium->links.end() || it->second.load_seen) return;
                     link = it->second;
                   }
                   // Called after the lock is released, because it makes calls with callbacks and
                   // those take the lock.
                   on_load_stopped(chromium, *link);
                 });
}

// A page target came up: its tab, its scripts, then it runs.
void attach_page(const std::shared_ptr<SessionChromium>& chromium, const json& params) {
  // A new page is one of three things: a popup whose opener is a known tab, a window that was
  // asked for and is matched by address, or a stray. The first two become tabs; a stray is kept
  // aside until its address is known.
  const std::string cdp_session = params.value("sessionId", "");
  const json info = params.value("targetInfo", json::object());
  const std::string target = info.value("targetId", "");
  const std::string url = info.value("url", "");
  const std::string opener = info.value("openerId", "");
  std::optional<std::int32_t> opener_tab;
  std::optional<PendingWindow> window;
  bool stray = false;
  {
    std::lock_guard guard(chromium->lock);
    // Only a window that may reach its opener is a popup; a target=_blank
    // link's has none, and Chromium opens it in a tabbed window of its own.
    if (!opener.empty() && info.value("canAccessOpener", true)) {
      // The opener is looked up among this Chromium's own tabs; one that is not found leaves the
      // page to the matching below.
      for (const auto& [id, link] : chromium->links)
        if (link.target_id == opener) opener_tab = link.tab;
    }
    if (!opener_tab) {
      const auto now = Clock::now();
      // Requests past their time go first, so that an old one cannot claim a window opened much
      // later for the same address.
      std::erase_if(chromium->pending, [&](const PendingWindow& p) { return p.until < now; });
      // The earliest match wins, so two requests for one address are served in the order they were
      // made.
      auto it = std::find_if(chromium->pending.begin(), chromium->pending.end(),
                             [&](const PendingWindow& p) { return same_url(p.url, url); });
      if (it != chromium->pending.end()) {
        window = *it;
        chromium->pending.erase(it);
      } else {
        stray = true;
        chromium->strays.insert(target);
      }
    }
  }
  if (stray) {
    // A tabbed window of a `_blank` link: its first http(s) address becomes
    // a tab of its own (Target.targetInfoChanged), and it is closed.
    chromium->call("Runtime.runIfWaitingForDebugger", json::object(), cdp_session, nullptr);
    return;
  }
  const auto settings = embedded_settings();
  // The cap is applied here to popups; a window that was asked for is let through.
  if (opener_tab && registry().session_tab_count(chromium->session_id) >= settings.tab_cap) {
    refuse_popup(chromium->session_id, settings.tab_cap);
    // A paused window holds its opener's input until it runs.
    chromium->call("Runtime.runIfWaitingForDebugger", json::object(), cdp_session, nullptr);
    chromium->call("Target.closeTarget", {{"targetId", target}}, std::nullopt, nullptr);
    return;
  }
  BrowserEntry entry;
  // A requested window takes the number its caller was already given; a popup gets a fresh one.
  entry.browser_id = window ? window->tab : registry().next_tab_id();
  entry.session_id = chromium->session_id;
  // A target may be reported before it has an address; the one asked for stands in until then.
  entry.url = url.empty() && window ? window->url : url;
  entry.opener = opener_tab;
  entry.target_id = target;
  entry.devtools_session = cdp_session;
  {
    std::lock_guard guard(chromium->lock);
    TabLink link;
    link.tab = entry.browser_id;
    link.target_id = target;
    link.cdp_session = cdp_session;
    chromium->links[cdp_session] = std::move(link);
  }
  const std::int32_t tab = entry.browser_id;
  const bool activate = window ? window->activate : true;
  // Sent while a new page is still paused, so its first requests, console messages and load events
  // are reported. A page that was not paused is dealt with further down.
  for (const char* domain : {"Page.enable", "Runtime.enable", "Network.enable", "Inspector.enable"})
    chromium->call(domain, json::object(), cdp_session, nullptr);
  // The world's name is what executionContextCreated is later recognised by.
  chromium->call("Page.addScriptToEvaluateOnNewDocument",
                 {{"source", world_script()}, {"worldName", kWorldName}, {"runImmediately", true}},
                 cdp_session, nullptr);
  // Comes after the set-up calls because it lets the page run; sent earlier, the page's scripts
  // could start ahead of the app's.
  chromium->call("Runtime.runIfWaitingForDebugger", json::object(), cdp_session, nullptr);
  // The link stays in place here; the event for the closed target removes it.
  if (registry().register_tab(std::move(entry), activate)) {
    // Closed while it was on its way: it closes once it runs.
    chromium->call("Target.closeTarget", {{"targetId", target}}, std::nullopt, nullptr);
    return;
  }
  // A window that was not paused (the first one, opened with Chromium) may
  // have loaded before it was attached: its events are gone, so its
  // document says whether it is still loading.
  if (!params.value("waitingForDebugger", false)) {
    if (!url.empty()) registry().note_address(tab, url);
    ask_if_loaded(chromium, cdp_session);
  }
  schedule_layout();
  registry().publish_session_tabs(chromium->session_id);
}

// Declared ahead because route and on_target_info use them before their definitions.
void on_target_info(const std::shared_ptr<SessionChromium>& chromium, const json& info);
void hand_off(const std::shared_ptr<SessionChromium>& chromium, const std::string& url,
              std::int32_t tab, bool activate);

void on_tab_event(const std::shared_ptr<SessionChromium>& chromium, const std::string& method,
                  const std::string& cdp_session, const json& params) {
  // Handlers read from this copy; those that change the link look it up again under the lock.
  std::optional<TabLink> link;
  {
    std::lock_guard guard(chromium->lock);
    if (auto it = chromium->links.find(cdp_session); it != chromium->links.end()) link = it->second;
  }
  if (!link) return;
  const std::int32_t tab = link->tab;
  // Relies on a page's main frame having the same id as its target, so events from embedded frames
  // can be told apart.
  const bool main_frame = params.value("frameId", "") == link->target_id;
  if (method == "Inspector.targetCrashed") {
    automation().tab_crashed(tab);
    return;
  }
  if (method == "Page.frameStartedLoading") {
    if (!main_frame) return;
    {
      std::lock_guard guard(chromium->lock);
      if (auto it = chromium->links.find(cdp_session); it != chromium->links.end())
        it->second.load_seen = true;
    }
    // Back and forward are reported as unavailable until the load ends and on_load_stopped asks
    // for the history.
    registry().note_loading_state(tab, true, false, false);
    registry().note_load_start(tab);
    // The picker belongs to the document that is being left.
    end_pick(tab);
  } else if (method == "Page.frameStoppedLoading") {
    if (!main_frame) return;
    on_load_stopped(chromium, *link);
  } else if (method == "Page.frameNavigated") {
    const json frame = params.value("frame", json::object());
    // A frame with a parent is embedded; its address is not the tab's.
    if (frame.contains("parentId")) return;
    // Chromium sends the part after # separately, so the two are joined again: "page" and "#top"
    // become "page#top". The unreachable address is filled when an error page is shown in place of
    // the real one.
    registry().note_address(tab, frame.value("url", "") + frame.value("urlFragment", ""),
                            frame.value("unreachableUrl", ""));
    automation().note_navigation(tab);
  } else if (method == "Network.requestWillBeSent") {
    // Tracks the main document's requests and leaves images, scripts and frames out. A redirect
    // keeps the request id, so the later address overwrites the earlier one.
    if (params.value("type", "") == "Document" && params.value("frameId", "") == link->target_id) {
      std::lock_guard guard(chromium->lock);
      if (auto it = chromium->links.find(cdp_session); it != chromium->links.end())
        it->second.document_requests[params.value("requestId", "")] =
            params.value("request", json::object()).value("url", "");
    }
  } else if (method == "Network.loadingFinished") {
    std::lock_guard guard(chromium->lock);
    if (auto it = chromium->links.find(cdp_session); it != chromium->links.end())
      it->second.document_requests.erase(params.value("requestId", ""));
  } else if (method == "Network.loadingFailed") {
    // Stays none for a request that was not recorded as the page's document, so a failed image
    // does not turn into a page error.
    std::optional<std::string> document;  // its address, when it was the page's
    {
      std::lock_guard guard(chromium->lock);
      if (auto it = chromium->links.find(cdp_session); it != chromium->links.end()) {
        auto& requests = it->second.document_requests;
        if (auto r = requests.find(params.value("requestId", "")); r != requests.end()) {
          document = std::move(r->second);
          requests.erase(r);
        }
      }
    }
    // A cancelled load (Chromium's -3) is no error.
    if (document && !params.value("canceled", false))
      registry().note_load_error(tab, params.value("errorText", ""), std::move(*document));
  } else if (method == "Runtime.executionContextCreated") {
    const json context = params.value("context", json::object());
    // Contexts of the page itself and of other worlds are not kept; a console message from them
    // counts as the page's.
    if (context.value("name", "") != kWorldName) return;
    const json aux = context.value("auxData", json::object());
    std::lock_guard guard(chromium->lock);
    if (auto it = chromium->links.find(cdp_session); it != chromium->links.end()) {
      const int id = context.value("id", 0);
      it->second.nolm_contexts.insert(id);
      if (aux.value("frameId", "") == it->second.target_id) it->second.nolm_main_context = id;
    }
  } else if (method == "Runtime.executionContextDestroyed") {
    std::lock_guard guard(chromium->lock);
    if (auto it = chromium->links.find(cdp_session); it != chromium->links.end()) {
      const int id = params.value("executionContextId", 0);
      it->second.nolm_contexts.erase(id);
      // Cleared only when it is this very context: the new document's context may already have
      // taken the place.
      if (it->second.nolm_main_context == id) it->second.nolm_main_context = 0;
    }
  } else if (method == "Runtime.executionContextsCleared") {
    // No individual ids come with this event, so everything known for the tab is dropped and
    // refilled by later creations.
    std::lock_guard guard(chromium->lock);
    if (auto it = chromium->links.find(cdp_session); it != chromium->links.end()) {
      it->second.nolm_contexts.clear();
      it->second.nolm_main_context = 0;
    }
  } else if (method == "Runtime.consoleAPICalled") {
    // The message's context decides whether it came from the app's script or from the page, and
    // handle_console_message gets that verdict along with the text.
    const int context = params.value("executionContextId", 0);
    const ConsoleWorld world =
        link->nolm_contexts.contains(context) ? ConsoleWorld::nolm : ConsoleWorld::page;
    const std::string type = params.value("type", "");
    handle_console_message(tab, world, type == "error" || type == "assert",
                           console_text(params.value("args", json::array())));
  } else if (method == "Runtime.exceptionThrown") {
    const json details = params.value("exceptionDetails", json::object());
    // Takes the most telling text there is: the exception's description, then the general text,
    // then this fixed phrase.
    std::string text = "uncaught exception";
    if (details.contains("exception") &&
        details["exception"].value("description", json()).is_string())
      text = details["exception"]["description"].get<std::string>();
    else if (details.value("text", json()).is_string())
      text = details["text"].get<std::string>();
    automation().push_console_message(tab, true, std::move(text));
  }
}

// Gives an empty string for a missing key, a value that is no string, or params that are no
// object.
std::string text_param(const json& params, const char* key) {
  if (!params.is_object()) return {};
  auto it = params.find(key);
  return it != params.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Runs on the reader thread, one message after another, so events are handled in the order
// Chromium sent them. Replies are picked out by their id first, because a reply to a page's call
// carries a sessionId as well and would otherwise be taken for an event.
void route(const std::shared_ptr<SessionChromium>& chromium, const json& message) {
  if (message.contains("id") && message["id"].is_number_integer()) {
    const auto id = message["id"].get<std::int64_t>();
    if (id >= headless::kFirstCdpId) {
      Callback done;
      {
        std::lock_guard guard(chromium->lock);
        if (auto it = chromium->callbacks.find(static_cast<std::int32_t>(id));
            it != chromium->callbacks.end()) {
          // Moved out under the lock and run after it, as a callback may make further calls on the
          // same Chromium.
          done = std::move(it->second);
          chromium->callbacks.erase(it);
        }
      }
      if (done) done(headless::reply_outcome(message));
      return;
    }
    // A lower number belongs to automation, which keeps its calls by tab; the reply's session id
    // leads to the tab.
    std::optional<std::int32_t> tab;
    {
      std::lock_guard guard(chromium->lock);
      if (auto it = chromium->links.find(message.value("sessionId", ""));
          it != chromium->links.end())
        tab = it->second.tab;
    }
    // Without a link the reply is dropped; forget_tab has already failed that tab's calls.
    if (tab)
      automation().complete_devtools_call(*tab, static_cast<std::int32_t>(id),
                                          headless::reply_outcome(message));
    return;
  }
  const std::string method = message.value("method", "");
  const json params = message.value("params", json::object());
  if (message.contains("sessionId") && message["sessionId"].is_string()) {
    on_tab_event(chromium, method, message["sessionId"].get<std::string>(), params);
    return;
  }
  if (method == "Target.attachedToTarget") {
    const json info = params.value("targetInfo", json::object());
    if (info.value("type", "") == "page") {
      attach_page(chromium, params);
    } else {
      // Auto-attach pauses workers and other targets too. They get no tab, but must be released or
      // they would stay paused.
      chromium->call("Runtime.runIfWaitingForDebugger", json::object(),
                     params.value("sessionId", ""), nullptr);
    }
  } else if (method == "Browser.downloadWillBegin") {
    automation().download_began(chromium->session_id, text_param(params, "guid"),
                                text_param(params, "suggestedFilename"));
  } else if (method == "Browser.downloadProgress") {
    const std::string state = text_param(params, "state");
    // Progress reports in between are ignored; just the two final states end a download.
    if (state == "completed" || state == "canceled")
      automation().download_ended(text_param(params, "guid"), state == "completed");
  } else if (method == "Target.targetInfoChanged") {
    on_target_info(chromium, params.value("targetInfo", json::object()));
  } else if (method == "Target.detachedFromTarget" || method == "Target.targetDestroyed") {
    // One closing can bring both events. The first erases the link, so the second finds none and
    // forget_tab runs once.
    const std::string target = params.value("targetId", "");
    std::optional<std::int32_t> tab;
    {
      std::lock_guard guard(chromium->lock);
      chromium->strays.erase(target);
      for (auto it = chromium->links.begin(); it != chromium->links.end(); ++it) {
        if (it->second.target_id == target) {
          tab = it->second.tab;
          chromium->links.erase(it);
          break;
        }
      }
    }
    // Called outside the lock, since it reaches into the registry and automation.
    if (tab) forget_tab(*chromium, *tab);
  }
}

void on_target_info(const std::shared_ptr<SessionChromium>& chromium, const json& info) {
  const std::string target = info.value("targetId", "");
  const std::string url = info.value("url", "");
  bool stray = false;
  std::optional<std::int32_t> tab;
  {
    std::lock_guard guard(chromium->lock);
    if (chromium->strays.contains(target)) {
      // Still blank or on an internal page: it stays a stray until a later change brings a web
      // address.
      if (!is_http(url)) return;
      // Removed before anything else is done, so further changes of the same target cannot open a
      // second tab.
      chromium->strays.erase(target);
      stray = true;
    }
    for (const auto& [id, link] : chromium->links)
      if (link.target_id == target) tab = link.tab;
  }
  if (stray) {
    // The tabbed window is closed whether or not the cap leaves room for its address.
    chromium->call("Target.closeTarget", {{"targetId", target}}, std::nullopt, nullptr);
    const auto settings = embedded_settings();
    if (registry().session_tab_count(chromium->session_id) >= settings.tab_cap) {
      refuse_popup(chromium->session_id, settings.tab_cap);
      return;
    }
    // The address opens again in an app window of its own, with a new tab number and made active.
    hand_off(chromium, url, registry().next_tab_id(), true);
    return;
  }
  if (tab) {
    const std::string title = info.value("title", "");
    auto state = registry().tab_state(*tab);
    if (state && state->title != title) registry().note_title(*tab, title);
  }
}

// Switches added from outside; read each time a command line is built, so a change affects the
// next process and not a running one.
struct Extra {
  std::mutex lock;
  std::vector<std::string> switches;
};
Extra& extra_switches() {
  static auto* e = new Extra();
  return *e;
}

// Serves both the first start and a hand-off. The two have to name the same profile, since that is
// how a second process finds the running Chromium and passes the window to it.
std::vector<std::string> base_arguments(const std::string& profile, const std::string& url, int x,
                                        int y, int width, int height) {
  std::vector<std::string> args = {
      "--user-data-dir=" + profile,
      "--app=" + url,
      "--no-first-run",
      "--no-default-browser-check",
      "--window-position=" + std::to_string(x) + "," + std::to_string(y),
      "--window-size=" + std::to_string(width) + "," + std::to_string(height),
      "--password-store=basic",
      // The app alone says which tabs render (parked ones do, iconic ones
      // do not). Chromium's own guess from the X visibility events goes
      // stale on a withdrawn window: one covered by the next tab's window
      // just before it was parked stayed hidden, and a tab an agent drives
      // must render even where the user's other windows cover the app.
      "--disable-backgrounding-occluded-windows",
  };
  for (const char* flag : platform::kQuietChromiumFlags) args.emplace_back(flag);
  const char* session_type = std::getenv("XDG_SESSION_TYPE");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  // X11 is asked for unless the environment points to Wayland, either by XDG_SESSION_TYPE being
  // "wayland" or by a non-empty WAYLAND_DISPLAY. With both unset the switch is added.
  if (!(session_type && std::string_view(session_type) == "wayland") && !(wayland && *wayland))
    args.push_back("--ozone-platform=x11");
  if (::geteuid() == 0) {
    // Chromium refuses its sandbox to root; anyone else keeps it.
    static std::once_flag told;
    std::call_once(told,
                   [] { log_line("[browser] running Chromium without its sandbox as root"); });
    args.push_back("--no-sandbox");
    args.push_back("--test-type");
  }
  // Held while copying, as set_extra_chromium_switches may replace the list from another thread.
  std::lock_guard guard(extra_switches().lock);
  for (const auto& s : extra_switches().switches) args.push_back(s);
  return args;
}

// The defaults serve until the pane has been laid out.
struct Bounds {
  int x = 100, y = 100, width = 1024, height = 768;
};

Bounds pane_bounds() {
  const PaneLayout layout = pane_layout();
  Bounds b;
  // A layout narrower or lower than one pixel counts as not laid out, and the defaults stay.
  if (layout.width >= 1 && layout.height >= 1) {
    b.x = static_cast<int>(layout.x);
    b.y = static_cast<int>(layout.y);
    b.width = static_cast<int>(layout.width);
    b.height = static_cast<int>(layout.height);
  }
  return b;
}

// One profile folder per session, so cookies and storage are not shared between sessions.
fs::path profile_of(const std::string& session_id) { return store::browser_dir() / session_id; }

void hand_off(const std::shared_ptr<SessionChromium>& chromium, const std::string& url,
              std::int32_t tab, bool activate) {
  // The address is kept as Chromium will report it, with the blank page already replaced;
  // attach_page compares against this form.
  const std::string opened = window_url(url);
  {
    std::lock_guard guard(chromium->lock);
    // Queued before the process starts. The page may attach as soon as the running Chromium takes
    // the window, and without an entry it would be treated as a stray.
    chromium->pending.push_back(
        PendingWindow{opened, tab, activate, Clock::now() + embedded_settings().handoff_wait});
  }
  const Bounds b = pane_bounds();
  std::vector<std::string> argv = {embedded_settings().executable};
  for (auto& a : base_arguments(profile_of(chromium->session_id).string(), opened, b.x, b.y,
                                b.width, b.height))
    argv.push_back(std::move(a));
  // The running browser takes the window; this process ends at once.
  std::thread([argv = std::move(argv)]() mutable {
    (void)runtime::run_capture(std::move(argv), runtime::Environment::current(), {},
                               std::chrono::seconds(30));
  }).detach();
}

// Runs at the end of the reader thread, whatever ended the pipe. State is gathered and cleared
// under the lock, and the callbacks and tab clean-up follow without it, since both may come back
// to this object.
void on_chromium_gone(const std::shared_ptr<SessionChromium>& chromium) {
  // First, so that session_of stops handing this Chromium out while the rest is taken down.
  chromium->gone = true;
  std::vector<std::int32_t> tabs;
  std::map<std::int32_t, Callback> callbacks;
  {
    std::lock_guard guard(chromium->lock);
    for (const auto& [id, link] : chromium->links) tabs.push_back(link.tab);
    chromium->links.clear();
    callbacks.swap(chromium->callbacks);
  }
  chromium->queue->close();
  {
    auto& s = sessions();
    std::lock_guard guard(s.lock);
    // Compared by pointer as well as by session: a newer Chromium may already stand under the same
    // id and must stay.
    if (auto it = s.running.find(chromium->session_id);
        it != s.running.end() && it->second == chromium)
      s.running.erase(it);
  }
  // Wakes whoever sits in call_and_wait during a start instead of leaving them to the time limit.
  for (auto& [id, done] : callbacks) done(std::unexpected(std::string("Chromium exited")));
  for (auto tab : tabs) forget_tab(*chromium, tab);
}

// The first window's page runs before the connection can set where pages
// save, so the profile itself says it: the session's own folder, no prompt,
// and with no folder, no downloads at all.
Result<> keep_downloads_in_folder(const fs::path& profile, const std::string& session_id) {
  // Changes the download settings and leaves the user's other preferences as they were. It has to
  // run before Chromium starts, which reads the file then.
  const fs::path defaults = profile / "Default";
  std::error_code ec;
  fs::create_directories(defaults, ec);
  ::chmod(defaults.c_str(), 0700);
  const fs::path file = defaults / "Preferences";
  std::ifstream in(file, std::ios::binary);
  // Parsed without exceptions: a missing, empty or broken file gives no object and is replaced by
  // a new one on the next line.
  json prefs = json::parse(std::string(std::istreambuf_iterator<char>(in), {}), nullptr, false);
  if (!prefs.is_object()) prefs = json::object();
  json& download = prefs["download"];
  if (!download.is_object()) download = json::object();
  if (browser::make_browser_download_folder(session_id)) {
    const std::string folder = automation().download_folder(session_id).string();
    download["default_directory"] = folder;
    download["prompt_for_download"] = false;
    download["directory_upgrade"] = true;
    prefs["savefile"]["default_directory"] = folder;
    // Removes the block an earlier start without a folder may have left in the same profile.
    prefs.erase("download_restrictions");
  } else {
    prefs["download_restrictions"] = 3;
  }
  if (auto written = store::write_atomic_sync(file, prefs.dump()); !written)
    return std::unexpected("could not write " + file.string() + ": " + written.error());
  return {};
}

Result<> start_chromium(const std::string& session_id, const std::string& url, std::int32_t tab,
                        bool activate) {
  // Expects the caller to hold the start lock and to have found no running Chromium for the
  // session. Profile and preferences come first, then the process, then its table entry, then the
  // threads, and last the calls that need those threads.
  const auto settings = embedded_settings();
  if (::access(settings.executable.c_str(), X_OK) != 0)
    return std::unexpected(std::string(kChromiumAbsent));
  const fs::path profile = profile_of(session_id);
  if (std::error_code ec = browser::make_private_browser_folder(profile))
    return std::unexpected("could not create " + profile.string() + ": " + ec.message());
  ::chmod(profile.c_str(), 0700);
  headless::clear_stale_profile_lock(profile);
  // The folder is about to be used again, so a removal still due for it must not go ahead.
  cancel_profile_removal(session_id);
  if (auto kept = keep_downloads_in_folder(profile, session_id); !kept)
    return std::unexpected(kept.error());

  auto chromium = std::make_shared<SessionChromium>();
  chromium->session_id = session_id;
  const std::string opened = window_url(url);
  // Needs no lock yet: no other thread knows this object.
  chromium->pending.push_back(
      PendingWindow{opened, tab, activate, Clock::now() + settings.handoff_wait});

  const Bounds b = pane_bounds();
  platform::ChromiumCommand command;
  command.program = settings.executable;
  command.args = base_arguments(profile.string(), opened, b.x, b.y, b.width, b.height);
  command.std_in = runtime::Stdio::null();
  command.std_out = runtime::Stdio::null();
  command.std_err = runtime::Stdio::null();
  // A group of its own lets close_all_chromium end Chromium's helper processes together with it.
  command.group = runtime::ProcessGroup::new_group;
  command.die_with_parent = true;
  auto pipe = platform::spawn_with_devtools_pipe(std::move(command));
  if (!pipe) return std::unexpected("Chromium could not start: " + pipe.error());
  chromium->pid = pipe->process.pid();
  chromium->process = std::make_shared<runtime::ChildProcess>(std::move(pipe->process));
  {
    auto& s = sessions();
    std::lock_guard guard(s.lock);
    // Entered before the reader thread exists. If Chromium died at once and the entry came later,
    // on_chromium_gone would find nothing to erase and a dead entry would stay.
    s.running[session_id] = chromium;
  }
  std::thread(headless::run_writer, chromium->queue, std::move(pipe->writer)).detach();
  // The thread holds a shared_ptr and so keeps the object alive until the pipe ends. The limit is
  // 512 shifted left by 20, which is 536870912 bytes or 512 MiB for one message.
  std::thread([chromium, reader = std::move(pipe->reader)]() mutable {
    headless::read_pipe_messages(
        std::move(reader), std::size_t{512} << 20,
        [&](const json& message) { route(chromium, message); },
        [&] {
          log_line("[browser] Chromium for " + log_safe(chromium->session_id) +
                   " sent a message over the size limit; closing it");
        });
    on_chromium_gone(chromium);
  }).detach();

  // Each set-up call must be answered with an object: a null, an error or
  // bytes that are no answer leave no tab, so the start fails, and says why.
  auto set_up = [&](const char* method, json params) -> std::optional<std::string> {
    auto answer =
        chromium->call_and_wait(method, std::move(params), std::nullopt, settings.setup_wait);
    if (!answer)
      return std::string(method) + " got no answer in " +
             std::to_string(
                 std::chrono::duration_cast<std::chrono::seconds>(settings.setup_wait).count()) +
             " s";
    if (!*answer) return std::string(method) + " failed: " + answer->error();
    if (!(*answer)->is_object())
      return std::string(method) + " was answered with " + (*answer)->dump();
    return std::nullopt;
  };
  // The detailed cause goes to the log; the caller returns a short message of its own.
  auto failed = [&](const std::string& cause) {
    log_line("[browser] Chromium for " + log_safe(session_id) +
             " could not start: " + log_safe(cause));
    chromium->queue->close();
  };
  if (auto cause = set_up("Browser.getVersion", json::object())) {
    // A profile held by another Chromium: it took the window and left.
    std::optional<runtime::ExitStatus> status;
    // Up to 100 looks with 10 ms between them, about a second, for the process to end by itself.
    for (int i = 0; i < 100 && !status; ++i) {
      auto waited = chromium->process->try_wait();
      if (waited && *waited)
        status = *waited;
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // An exit code of 0 without an answer means that it handed the window over; an error code, or
    // still running, is a failed start.
    if (status && status->code == 0) {
      chromium->queue->close();
      return std::unexpected(std::string(kProfileInUse));
    }
    failed(*cause);
    return std::unexpected(std::string("Chromium could not start"));
  }
  // Pages save only into the session's own folder, never the user's
  // Downloads; with no folder they save nothing.
  json downloads = {{"behavior", "deny"}};
  if (browser::make_browser_download_folder(session_id)) {
    downloads = {{"behavior", "allowAndName"},
                 {"downloadPath", automation().download_folder(session_id).string()},
                 {"eventsEnabled", true}};
  }
  // Waited for before auto-attach is switched on, so the pages attached from then on find the
  // download rule in place.
  if (auto cause = set_up("Browser.setDownloadBehavior", downloads)) {
    failed(*cause);
    return std::unexpected(std::string("Chromium could not start"));
  }
  // Brings the targetInfoChanged and targetDestroyed events, which titles, strays and closed tabs
  // depend on.
  chromium->call("Target.setDiscoverTargets", {{"discover", true}}, std::nullopt, nullptr);
  // New pages are held until attach_page has set them up. Flat sessions put a page's messages on
  // the same pipe with a sessionId, which route and send_message count on. The window becomes a
  // tab later, on the reader thread.
  chromium->call("Target.setAutoAttach",
                 {{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}},
                 std::nullopt, nullptr);
  return {};
}

// The driver behind the tabs' commands. Apart from the start lock it has no state: each method
// finds the Chromium through the tab's session and does nothing, or says no, when tab or Chromium
// is gone.
class ChromiumSessions final : public ChromiumDriver {
 public:
  // Success means the window was asked for; the tab is registered once its page attaches. A number
  // given by the caller is kept, which lets a known tab open again under its old one.
  Result<> open_window(const std::string& session_id, const std::string& url,
                       std::optional<std::int32_t> tab, bool activate) override {
    // The id becomes a folder name under the browser directory, so it is checked before a path is
    // built from it.
    if (!is_folder_session_id(session_id))
      return std::unexpected(session_id + " is not a session id");
    const std::int32_t id = tab ? *tab : registry().next_tab_id();
    if (auto chromium = session_of(session_id)) {
      hand_off(chromium, url, id, activate);
      return {};
    }
    // One lock for all sessions, so starts happen one at a time.
    std::lock_guard guard(start_lock_);
    // Looked up again because another caller may have started this session's Chromium while this
    // one waited; a second start would meet a profile in use.
    if (auto chromium = session_of(session_id)) {
      hand_off(chromium, url, id, activate);
      return {};
    }
    return start_chromium(session_id, url, id, activate);
  }

  // Passes on a message that already has its number and adds the page's session id. True means it
  // was handed on, not that Chromium answered; the reply comes back through route to automation.
  bool send_message(std::int32_t tab, const json& message) override {
    auto chromium = session_of_tab(tab);
    if (!chromium) return false;
    auto link = chromium->link_of_tab(tab);
    if (!link) return false;
    json out = message;
    out["sessionId"] = link->cdp_session;
    chromium->send_raw(out);
    return true;
  }

  // For commands whose outcome nobody waits for; the reply is ignored.
  void send(std::int32_t tab, std::string_view method, const json& params) override {
    auto chromium = session_of_tab(tab);
    if (!chromium) return;
    if (auto link = chromium->link_of_tab(tab))
      chromium->call(std::string(method), params, link->cdp_session, nullptr);
  }

  // Steps through the entries Chromium lists. With 3 entries and index 1, "forward" goes to entry
  // 2; at index 0, "back" gives -1 and nothing happens. Words other than back, forward and stop
  // reload, and "hard_reload" does so past the cache.
  void history(std::int32_t tab, const std::string& word) override {
    auto chromium = session_of_tab(tab);
    if (!chromium) return;
    auto link = chromium->link_of_tab(tab);
    if (!link) return;
    if (word == "back" || word == "forward") {
      const int step = word == "back" ? -1 : 1;
      const std::string cdp_session = link->cdp_session;
      chromium->call("Page.getNavigationHistory", json::object(), cdp_session,
                     [chromium, step, cdp_session](const Result<json>& r) {
                       if (!r || !r->is_object()) return;
                       const json& history = *r;
                       const auto found = history.find("entries");
                       if (found == history.end() || !found->is_array()) return;
                       const json& entries = *found;
                       long index = history.value("currentIndex", 0L);
                       // A negative position is taken as the first entry before the step is added.
                       if (index < 0) index = 0;
                       index += step;
                       // Chromium's own ends: nothing before the first or after the last.
                       if (index < 0 || index >= static_cast<long>(entries.size())) return;
                       chromium->call("Page.navigateToHistoryEntry",
                                      {{"entryId", entries[static_cast<std::size_t>(index)]["id"]}},
                                      cdp_session, nullptr);
                     });
    } else if (word == "stop") {
      chromium->call("Page.stopLoading", json::object(), link->cdp_session, nullptr);
    } else {
      chromium->call("Page.reload", {{"ignoreCache", word == "hard_reload"}}, link->cdp_session,
                     nullptr);
    }
  }

  void run_in_world(std::int32_t tab, const std::string& script) override {
    auto chromium = session_of_tab(tab);
    if (!chromium) return;
    auto link = chromium->link_of_tab(tab);
    // Without a known context the script is not run at all; leaving the id out would run it in the
    // page's own world.
    if (!link || !link->nolm_main_context) return;
    chromium->call("Runtime.evaluate",
                   {{"expression", script}, {"contextId", link->nolm_main_context}},
                   link->cdp_session, nullptr);
  }

  // Only asks for the closing. Link and registry entry go when Chromium reports the target as
  // gone.
  void close_target(std::int32_t tab) override {
    auto chromium = session_of_tab(tab);
    if (!chromium) return;
    if (auto link = chromium->link_of_tab(tab))
      chromium->call("Target.closeTarget", {{"targetId", link->target_id}}, std::nullopt, nullptr);
  }

  void open_devtools(std::int32_t tab) override {
    auto chromium = session_of_tab(tab);
    if (!chromium) return;
    if (auto link = chromium->link_of_tab(tab))
      chromium->call("Target.openDevTools", {{"targetId", link->target_id}}, std::nullopt, nullptr);
  }

  void focus(std::int32_t tab) override {
    auto chromium = session_of_tab(tab);
    if (!chromium) return;
    if (auto link = chromium->link_of_tab(tab))
      chromium->call("Target.activateTarget", {{"targetId", link->target_id}}, std::nullopt,
                     nullptr);
  }

  // The window ids are collected under the lock and the X server is asked after it. Without X the
  // answer is no.
  bool session_has_focus(std::string_view session_id) override {
    auto windows = tab_windows();
    auto chromium = session_of(session_id);
    if (!windows || !chromium) return false;
    std::vector<TabWindows::Window> held;
    {
      std::lock_guard guard(chromium->lock);
      for (const auto& [id, link] : chromium->links)
        if (link.x_window) held.push_back(link.x_window);
    }
    return std::any_of(held.begin(), held.end(),
                       [&](TabWindows::Window w) { return windows->holds_focus(w); });
  }

  void place_window(std::int32_t tab, Plan plan) override {
    auto chromium = session_of_tab(tab);
    if (!chromium) return;
    {
      std::lock_guard guard(chromium->lock);
      TabLink* link = link_in(*chromium, tab);
      if (!link) return;
      // Stored even when the window cannot be placed yet: the later steps of settle_window read it
      // again, so the newest wish is the one carried out.
      link->plan = plan;
    }
    settle_window(chromium, tab);
  }

  // Brings a hidden window back to rendering without showing it. The wish in `plan` stays as it is
  // while `applied` says parked, so the next placement sees a difference and hides it again. True
  // is returned just when something was changed.
  bool reveal_window(std::int32_t tab) override {
    auto chromium = session_of_tab(tab);
    if (!chromium) return false;
    auto link = chromium->link_of_tab(tab);
    if (!link || !link->applied || link->applied->kind != Plan::Kind::hidden) return false;
    const Plan parked{Plan::Kind::parked, {}};
    if (auto windows = tab_windows(); windows && link->x_window) {
      windows->park(link->x_window, std::nullopt);
    } else if (link->window_id) {
      // Restored first and moved in a second call, since Chromium does not move a minimised
      // window.
      chromium->call("Browser.setWindowBounds",
                     {{"windowId", link->window_id}, {"bounds", {{"windowState", "normal"}}}},
                     std::nullopt, nullptr);
      chromium->call("Browser.setWindowBounds",
                     {{"windowId", link->window_id}, {"bounds", {{"left", -20000}, {"top", 0}}}},
                     std::nullopt, nullptr);
    } else {
      return false;
    }
    std::lock_guard guard(chromium->lock);
    if (TabLink* l = link_in(*chromium, tab)) l->applied = parked;
    return true;
  }

 private:
  // The caller must hold the session's lock, and the pointer is good for no longer than that.
  static TabLink* link_in(SessionChromium& chromium, std::int32_t tab) {
    for (auto& [id, link] : chromium.links)
      if (link.tab == tab) return &link;
    return nullptr;
  }

  // Without a place just the size changes, which lets a window kept far off stay where it is.
  static void set_bounds(SessionChromium& chromium, int window, const Rect& r, bool with_place,
                         Callback done = nullptr) {
    json bounds = {{"width", r.width}, {"height", r.height}};
    if (with_place) {
      bounds["left"] = r.x;
      bounds["top"] = r.y;
    }
    chromium.call("Browser.setWindowBounds", {{"windowId", window}, {"bounds", bounds}},
                  std::nullopt, std::move(done));
  }

  // The window of a tab brought to what the layout pass wants of it, once
  // Chromium named the window and, with X, the X window was found (main thread).
  static void settle_window(const std::shared_ptr<SessionChromium>& chromium, std::int32_t tab) {
    // Goes as far as it can and returns; the answer or timer it waits for posts it to the main
    // thread again. The steps are: ask for Chromium's window id, find and adopt the X window,
    // apply the plan. Without X the plan is applied right after the first step.
    std::optional<TabLink> link;
    std::set<TabWindows::Window> held;
    std::optional<std::string> ask_for;
    {
      std::lock_guard guard(chromium->lock);
      TabLink* l = link_in(*chromium, tab);
      if (!l || !l->plan) return;
      if (!l->window_id) {
        if (l->asking_window) return;
        l->asking_window = true;
        ask_for = l->target_id;
      } else {
        // X windows already taken by this Chromium's tabs, so that the search below does not give
        // one window to two tabs.
        for (const auto& [id, other] : chromium->links)
          if (other.x_window) held.insert(other.x_window);
        link = *l;
      }
    }
    // The call keeps its answer's slot under the same lock.
    if (ask_for) {
      ask_window(chromium, tab, *ask_for);
      return;
    }
    auto windows = tab_windows();
    if (!windows) {
      note_no_window_system();
      if (link->applied != link->plan) apply_without_x(*chromium, *link);
      store_applied(*chromium, tab, *link->plan);
      return;
    }
    if (!link->x_window) {
      auto found = pick_tab_window(windows->process_windows(chromium->pid), held, link->bounds);
      // Chromium maps its new window itself, asking for the focus: a window
      // taken before that map would get the focus after it, and keep it.
      if (!found || (!windows->shown(*found) && !windows->iconic(*found))) {
        retry_finding(chromium, tab);
        return;
      }
      // Chromium mapped it framed and focused: withdrawn and made the pane's.
      const bool had_focus = windows->holds_focus(*found);
      windows->adopt(*found);
      // Focus goes back to the app if the new window had taken it by being mapped.
      if (had_focus) windows->focus_main();
      std::lock_guard guard(chromium->lock);
      TabLink* l = link_in(*chromium, tab);
      if (!l) return;
      l->x_window = *found;
      // Forces the comparison below to differ, so an adopted window is placed at least once.
      l->applied.reset();
      // Copied again, which also picks up a plan stored during the search.
      link = *l;
    }
    // Repeated layout passes with an unchanged plan stop here and send nothing to X.
    if (link->applied == link->plan) return;
    const Plan plan = *link->plan;
    const TabWindows::Window w = link->x_window;
    store_applied(*chromium, tab, plan);
    if (plan.kind == Plan::Kind::shown) {
      windows->show(w, {plan.rect.x, plan.rect.y, plan.rect.width, plan.rect.height});
      return;
    }
    // The window is about to leave the screen; the focus is moved off it beforehand so that it
    // does not vanish with it.
    if (windows->holds_focus(w)) windows->focus_main();
    if (plan.kind == Plan::Kind::parked) {
      // A plan without a width, as reveal_window makes, parks the window without naming a size.
      windows->park(w, plan.rect.width > 0 ? std::optional<TabWindows::Frame>(
                                                 {0, 0, plan.rect.width, plan.rect.height})
                                           : std::nullopt);
    } else {
      windows->hide(w);
    }
  }

  static void store_applied(SessionChromium& chromium, std::int32_t tab, const Plan& plan) {
    std::lock_guard guard(chromium.lock);
    if (TabLink* l = link_in(chromium, tab)) l->applied = plan;
  }

  // The answer arrives on the reader thread, so the link is updated there under the lock and the
  // placement is posted to the main thread.
  static void ask_window(const std::shared_ptr<SessionChromium>& chromium, std::int32_t tab,
                         const std::string& target) {
    chromium->call("Browser.getWindowForTarget", {{"targetId", target}}, std::nullopt,
                   [chromium, tab](Result<json> r) {
                     {
                       std::lock_guard guard(chromium->lock);
                       TabLink* l = link_in(*chromium, tab);
                       if (!l) return;
                       // Cleared before the answer is checked, so a failed one can be followed by
                       // a new question on the next pass.
                       l->asking_window = false;
                       if (!r || !r->is_object() || !(*r)["windowId"].is_number_integer()) return;
                       l->window_id = (*r)["windowId"].get<int>();
                       const json b = r->value("bounds", json::object());
                       // Used by pick_tab_window to tell this tab's window among the process's.
                       l->bounds = TabWindows::Frame{b.value("left", 0), b.value("top", 0),
                                                     b.value("width", 0), b.value("height", 0)};
                       l->find_until = Clock::now() + embedded_settings().handoff_wait;
                     }
                     (void)post_to_main_thread([chromium, tab] { settle_window(chromium, tab); });
                   });
  }

  // The X window shows up a little after its target; looked for again
  // until the hand-off wait has passed.
  static void retry_finding(const std::shared_ptr<SessionChromium>& chromium, std::int32_t tab) {
    {
      // Arranges one more look in 50 ms unless one is already on its way.
      std::lock_guard guard(chromium->lock);
      TabLink* l = link_in(*chromium, tab);
      if (!l || l->finding) return;
      if (Clock::now() >= l->find_until) {
        log_line("[browser] " + log_safe(chromium->session_id) + ": no X window for tab " +
                 std::to_string(tab));
        // The limit is moved on and the search stops; a later layout pass starts a new one with
        // the full time.
        l->find_until = Clock::now() + embedded_settings().handoff_wait;
        return;
      }
      l->finding = true;
    }
    std::thread([chromium, tab] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      {
        std::lock_guard guard(chromium->lock);
        // Cleared before the next look is posted, or that look could not arrange another.
        if (TabLink* l = link_in(*chromium, tab)) l->finding = false;
      }
      if (!chromium->gone)
        (void)post_to_main_thread([chromium, tab] { settle_window(chromium, tab); });
    }).detach();
  }

  static void note_no_window_system() {
    // Logged once per process, though settle_window comes by on each pass.
    static std::once_flag told;
    std::call_once(told, [] {
      log_line("[browser] no X display: the tabs' windows are Chromium's own, framed and apart");
    });
  }

  // Without X the windows stay Chromium's: out of sight is far off, or
  // minimised where a window manager keeps far-off windows on screen.
  static void apply_without_x(SessionChromium& chromium, const TabLink& link) {
    // The order of calls matters: a minimised window is restored before it is moved or sized, and
    // minimising comes last because bounds cannot be set on a window in that state.
    const int window = link.window_id;
    const Plan plan = *link.plan;
    if (plan.kind == Plan::Kind::shown) {
      chromium.call("Browser.setWindowBounds",
                    {{"windowId", window}, {"bounds", {{"windowState", "normal"}}}}, std::nullopt,
                    nullptr);
      set_bounds(chromium, window, plan.rect, true);
      return;
    }
    if (link.applied && link.applied->kind == Plan::Kind::hidden)
      chromium.call("Browser.setWindowBounds",
                    {{"windowId", window}, {"bounds", {{"windowState", "normal"}}}}, std::nullopt,
                    nullptr);
    chromium.call("Browser.setWindowBounds",
                  {{"windowId", window}, {"bounds", {{"left", -20000}, {"top", -20000}}}},
                  std::nullopt, nullptr);
    // Sized without a place, so the window keeps its position far off screen while its page has
    // the pane's size.
    if (plan.kind == Plan::Kind::parked && plan.rect.width > 0)
      set_bounds(chromium, window, plan.rect, false);
    if (plan.kind == Plan::Kind::hidden)
      chromium.call("Browser.setWindowBounds",
                    {{"windowId", window}, {"bounds", {{"windowState", "minimized"}}}},
                    std::nullopt, nullptr);
  }

  // Covers the second lookup and the start in open_window as one step.
  std::mutex start_lock_;
};

}  // namespace

// Replaces the whole list instead of adding to it; windows handed off later carry the new switches
// too.
void set_extra_chromium_switches(std::vector<std::string> switches) {
  std::lock_guard guard(extra_switches().lock);
  extra_switches().switches = std::move(switches);
}

// The full command line as a start would use it, including the extra switches and what the
// environment adds.
std::vector<std::string> chromium_arguments(const std::string& profile, const std::string& url,
                                            int x, int y, int width, int height) {
  return base_arguments(profile, url, x, y, width, height);
}

std::shared_ptr<ChromiumDriver> make_chromium_sessions() {
  auto driver = std::make_shared<ChromiumSessions>();
  // The tab control keeps a weak reference, so its callbacks do not hold the driver alive and do
  // nothing once it is gone. Zoom needs no driver, as it goes through the session table.
  std::weak_ptr<ChromiumSessions> weak = driver;
  install_tab_control(TabControl{[weak](std::int32_t tab, bool ignore_cache) {
                                   if (auto d = weak.lock())
                                     d->history(tab, ignore_cache ? "hard_reload" : "reload");
                                 },
                                 [](std::int32_t tab, double level) {
                                   auto chromium = session_of_tab(tab);
                                   if (!chromium) return;
                                   if (auto link = chromium->link_of_tab(tab))
                                     apply_zoom(*chromium, *link, level);
                                 },
                                 [weak](std::int32_t tab) {
                                   if (auto d = weak.lock()) d->open_devtools(tab);
                                 }});
  return driver;
}

void close_all_chromium() {
  // Copied out so the table's lock is free during the wait; on_chromium_gone needs it to remove
  // the entries.
  std::vector<std::shared_ptr<SessionChromium>> all;
  {
    auto& s = sessions();
    std::lock_guard guard(s.lock);
    for (auto& [id, chromium] : s.running) all.push_back(chromium);
  }
  const auto wait = embedded_settings().close_wait;
  // A kill loses what Chromium has not written yet (a fresh cookie):
  // Browser.close first.
  for (auto& chromium : all) chromium->call("Browser.close", json::object(), std::nullopt, nullptr);
  // One deadline for all of them together: they shut down side by side, and the total wait does
  // not grow with the number of sessions.
  const auto until = Clock::now() + wait;
  for (auto& chromium : all) {
    while (Clock::now() < until) {
      auto waited = chromium->process->try_wait();
      // Stops when the process has ended or can no longer be asked about.
      if (!waited || *waited) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    auto waited = chromium->process->try_wait();
    // Still running after the deadline: the whole process group is ended, helpers included.
    if (waited && !*waited) (void)chromium->process->kill_group();
  }
}

std::uint64_t refused_popups() { return g_refused_popups.load(); }

// 0 when the tab, its Chromium or its context is not there, so callers must not use 0 as a context
// id.
int nolm_world_context(std::int32_t tab) {
  auto chromium = session_of_tab(tab);
  if (!chromium) return 0;
  auto link = chromium->link_of_tab(tab);
  return link ? link->nolm_main_context : 0;
}

bool session_chromium_running(std::string_view session_id) {
  return session_of(session_id) != nullptr;
}

// 0 when no Chromium runs for the session.
int session_chromium_pid(std::string_view session_id) {
  auto chromium = session_of(session_id);
  return chromium ? chromium->pid : 0;
}

}  // namespace nolm::embedded_browser
