// The session's Chromium speaking: replies to calls and the events of its
// targets, which make, name, load and end the tabs.

#include <algorithm>
#include <atomic>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "embedded_browser/automation.h"
#include "embedded_browser/chromium_sessions.h"
#include "embedded_browser/chromium_sessions_internal.h"
#include "embedded_browser/main_thread.h"
#include "embedded_browser/pane_commands.h"
#include "embedded_browser/pane_keys.h"
#include "embedded_browser/picker.h"
#include "embedded_browser/registry.h"
#include "embedded_browser/session_browser.h"
#include "embedded_browser/settings.h"
#include "embedded_browser/world_script.h"
#include "headless/cdp.h"

namespace nolm::embedded_browser {

namespace chromium_detail {

namespace {

// Counts over all sessions of the process; refused_popups reads it.
std::atomic<std::uint64_t> g_refused_popups{0};

void refuse_popup(const std::string& session_id, std::size_t cap) {
  g_refused_popups.fetch_add(1);
  log_line("[browser] " + log_safe(session_id) + ": popup refused at " + std::to_string(cap) +
           " tabs");
}

// Chromium may report an address with a closing slash that the request did not have, so "/docs"
// and "/docs/" match. One slash at most is taken off each side.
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

// Joins the arguments with spaces. A string goes in bare, other plain values as JSON, and an
// object by its description: "n", 3 and undefined give "n 3 undefined".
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

void schedule_layout() {
  (void)post_to_main_thread([] { apply_browser_layout(); });
}

// Reads the history and only then notes the loading state, so the buttons and the state change
// together. A failed reply still notes the state, with both directions off.
void refresh_history_state(const std::shared_ptr<SessionChromium>& chromium, std::int32_t tab,
                           const std::string& cdp_session, bool loading) {
  chromium->call("Page.getNavigationHistory", json::object(), cdp_session,
                 [tab, loading](Result<json> r) {
                   bool back = false, forward = false;
                   if (r && r->is_object() && (*r)["entries"].is_array()) {
                     const auto size = static_cast<long>((*r)["entries"].size());
                     const long index = (*r).value("currentIndex", 0L);
                     // With three entries and index 1 both directions are open; with one entry and
                     // index 0 neither is.
                     back = index > 0;
                     forward = index + 1 < size;
                   }
                   registry().note_loading_state(tab, loading, back, forward);
                 });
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
  // The zoom is a style of the document, so a newly loaded one has lost it and gets it again.
  // Level 0 needs no style.
  if (auto live = registry().live_browser(tab); live && live->zoom_level != 0)
    apply_zoom(*chromium, link, live->zoom_level);
}

// Asked after Page.enable: a load that had not ended by then sends its
// own events. The window's first, empty document is complete too, before
// its navigation has begun: it is no loaded page.
constexpr std::string_view kLoadedScript =
    "document.readyState === 'complete' && location.href !== 'about:blank'";

// Stands in for a frameStoppedLoading event that may have been sent before the tab was attached.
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
                     // load_seen means a load began after attaching. Its own stop event will end
                     // it, and noting a stop here would end it too early. A missing link means
                     // that the tab has gone meanwhile.
                     if (it == chromium->links.end() || it->second.load_seen) return;
                     link = it->second;
                   }
                   // Called after the lock is released, because on_load_stopped makes calls that
                   // take it to store their callbacks.
                   on_load_stopped(chromium, *link);
                 });
}

// A page target came up: its tab, its scripts, then it runs.
void attach_page(const std::shared_ptr<SessionChromium>& chromium, const json& params) {
  // A new page is one of three things: a popup of a known tab, a window that was asked for and
  // waits in pending, or a stray. The first two become tabs here; a stray waits for
  // on_target_info.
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
      for (const auto& [id, link] : chromium->links)
        if (link.target_id == opener) opener_tab = link.tab;
    }
    // An opener that has no link here does not make a popup, so such a window is still compared
    // with the pending ones.
    if (!opener_tab) {
      const auto now = Clock::now();
      // Expired entries go first, so a window that shows up too late is not taken for the one
      // asked for.
      std::erase_if(chromium->pending, [&](const PendingWindow& p) { return p.until < now; });
      auto it = std::find_if(chromium->pending.begin(), chromium->pending.end(),
                             [&](const PendingWindow& p) { return same_url(p.url, url); });
      if (it != chromium->pending.end()) {
        window = *it;
        // An entry serves one window; two requests for the same address are matched by two
        // windows, in the order they were added.
        chromium->pending.erase(it);
      } else {
        stray = true;
        // Remembered in the same locked step as the search, so a change of the target's address
        // will find it.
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
  // Only popups are measured against the cap here. With a cap of 20, a popup that finds 20 tabs is
  // refused.
  if (opener_tab && registry().session_tab_count(chromium->session_id) >= settings.tab_cap) {
    refuse_popup(chromium->session_id, settings.tab_cap);
    // A paused window holds its opener's input until it runs.
    chromium->call("Runtime.runIfWaitingForDebugger", json::object(), cdp_session, nullptr);
    chromium->call("Target.closeTarget", {{"targetId", target}}, std::nullopt, nullptr);
    return;
  }
  BrowserEntry entry;
  // A window that was asked for keeps the tab id given out with the request; a popup gets a new
  // one.
  entry.browser_id = window ? window->tab : registry().next_tab_id();
  entry.session_id = chromium->session_id;
  entry.url = url.empty() && window ? window->url : url;
  entry.opener = opener_tab;
  entry.target_id = target;
  entry.devtools_session = cdp_session;
  {
    // The link must be there before any domain is enabled: on_tab_event drops the events of a
    // session it has no link for.
    std::lock_guard guard(chromium->lock);
    TabLink link;
    link.tab = entry.browser_id;
    link.target_id = target;
    link.cdp_session = cdp_session;
    chromium->links[cdp_session] = std::move(link);
  }
  // Read now, because the entry is moved into the registry further down.
  const std::int32_t tab = entry.browser_id;
  // A popup comes to the front; a window that was asked for does what its request said.
  const bool activate = window ? window->activate : true;
  // The domains and the world script are sent before the page is let run, so that a paused page
  // cannot load ahead of them and have its first events missed.
  for (const char* domain : {"Page.enable", "Runtime.enable", "Network.enable", "Inspector.enable"})
    chromium->call(domain, json::object(), cdp_session, nullptr);
  chromium->call("Page.addScriptToEvaluateOnNewDocument",
                 {{"source", world_script()}, {"worldName", kWorldName}, {"runImmediately", true}},
                 cdp_session, nullptr);
  chromium->call("Runtime.runIfWaitingForDebugger", json::object(), cdp_session, nullptr);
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

// Works on a copy of the link, so the registry and automation can be called without the lock.
// Branches that change the link look it up again under the lock, since it may have been removed in
// between.
void on_tab_event(const std::shared_ptr<SessionChromium>& chromium, const std::string& method,
                  const std::string& cdp_session, const json& params) {
  std::optional<TabLink> link;
  {
    std::lock_guard guard(chromium->lock);
    if (auto it = chromium->links.find(cdp_session); it != chromium->links.end()) link = it->second;
  }
  if (!link) return;
  const std::int32_t tab = link->tab;
  // A page target's id is also the id of its main frame. Frames inside the page have other ids,
  // and an event without a frameId does not match.
  const bool main_frame = params.value("frameId", "") == link->target_id;
  if (method == "Inspector.targetCrashed") {
    automation().tab_crashed(tab);
    return;
  }
  if (method == "Page.frameStartedLoading") {
    if (!main_frame) return;
    {
      std::lock_guard guard(chromium->lock);
      // Set in the stored link, not in the copy, because ask_if_loaded reads it there.
      if (auto it = chromium->links.find(cdp_session); it != chromium->links.end())
        it->second.load_seen = true;
    }
    // Back and forward are passed as false here; on_load_stopped reads the real values from the
    // history.
    registry().note_loading_state(tab, true, false, false);
    registry().note_load_start(tab);
    end_pick(tab);
  } else if (method == "Page.frameStoppedLoading") {
    if (!main_frame) return;
    on_load_stopped(chromium, *link);
  } else if (method == "Page.frameNavigated") {
    const json frame = params.value("frame", json::object());
    // Only a frame inside another one has a parentId, so what passes is the page itself.
    if (frame.contains("parentId")) return;
    // Chromium reports the fragment apart from the address: "/a" and "#b" are joined to "/a#b".
    // unreachableUrl is filled when an error page is shown in place of the address.
    registry().note_address(tab, frame.value("url", "") + frame.value("urlFragment", ""),
                            frame.value("unreachableUrl", ""));
    automation().note_navigation(tab);
  } else if (method == "Network.requestWillBeSent") {
    // A frame inside the page also loads a Document, so the frame id has to match too. A redirect
    // keeps its request id, so the entry ends up with the last address.
    if (params.value("type", "") == "Document" && params.value("frameId", "") == link->target_id) {
      std::lock_guard guard(chromium->lock);
      if (auto it = chromium->links.find(cdp_session); it != chromium->links.end())
        it->second.document_requests[params.value("requestId", "")] =
            params.value("request", json::object()).value("url", "");
    }
  } else if (method == "Network.loadingFinished") {
    std::lock_guard guard(chromium->lock);
    // Finished requests are taken out, so the map holds only documents still on their way. The ids
    // of images and scripts are not in it, and erasing them does nothing.
    if (auto it = chromium->links.find(cdp_session); it != chromium->links.end())
      it->second.document_requests.erase(params.value("requestId", ""));
  } else if (method == "Network.loadingFailed") {
    // Filled only if the failed request was the page's own document; a failed image or script is
    // no load error. It is moved out under the lock so that the registry is called without it.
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
    // The page's own contexts are skipped; only those of the world that attach_page's script runs
    // in are kept.
    if (context.value("name", "") != kWorldName) return;
    const json aux = context.value("auxData", json::object());
    std::lock_guard guard(chromium->lock);
    if (auto it = chromium->links.find(cdp_session); it != chromium->links.end()) {
      const int id = context.value("id", 0);
      it->second.nolm_contexts.insert(id);
      // Each frame has a context of this world. The set keeps them all to sort console messages,
      // while the main frame's one is also kept apart for running scripts.
      if (aux.value("frameId", "") == it->second.target_id) it->second.nolm_main_context = id;
    }
  } else if (method == "Runtime.executionContextDestroyed") {
    std::lock_guard guard(chromium->lock);
    if (auto it = chromium->links.find(cdp_session); it != chromium->links.end()) {
      const int id = params.value("executionContextId", 0);
      it->second.nolm_contexts.erase(id);
      // Compared first, because a new document's context may already have been noted: a late end
      // of the old one must not clear the new id.
      if (it->second.nolm_main_context == id) it->second.nolm_main_context = 0;
    }
  } else if (method == "Runtime.executionContextsCleared") {
    std::lock_guard guard(chromium->lock);
    if (auto it = chromium->links.find(cdp_session); it != chromium->links.end()) {
      it->second.nolm_contexts.clear();
      // 0 means that there is no context; apply_zoom then leaves out contextId.
      it->second.nolm_main_context = 0;
    }
  } else if (method == "Runtime.consoleAPICalled") {
    const int context = params.value("executionContextId", 0);
    // A message belongs to nolm if its context is one of the kept ones; an unknown or missing id
    // counts as the page's.
    const ConsoleWorld world =
        link->nolm_contexts.contains(context) ? ConsoleWorld::nolm : ConsoleWorld::page;
    const std::string type = params.value("type", "");
    handle_console_message(tab, world, type == "error" || type == "assert",
                           console_text(params.value("args", json::array())));
  } else if (method == "Runtime.exceptionThrown") {
    const json details = params.value("exceptionDetails", json::object());
    // The exception's description is taken first, then the text of the details, and this text only
    // when neither is a string.
    std::string text = "uncaught exception";
    if (details.contains("exception") &&
        details["exception"].value("description", json()).is_string())
      text = details["exception"]["description"].get<std::string>();
    else if (details.value("text", json()).is_string())
      text = details["text"].get<std::string>();
    automation().push_console_message(tab, 1, std::move(text));
  }
}

// Gives an empty string for a missing, null or wrongly typed value, where json's value() would
// throw on a wrong type.
std::string text_param(const json& params, const char* key) {
  if (!params.is_object()) return {};
  auto it = params.find(key);
  return it != params.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Turns a stray window into a tab once it has a web address, or takes over a known tab's new
// title.
void on_target_info(const std::shared_ptr<SessionChromium>& chromium, const json& info) {
  const std::string target = info.value("targetId", "");
  const std::string url = info.value("url", "");
  bool stray = false;
  std::optional<std::int32_t> tab;
  {
    std::lock_guard guard(chromium->lock);
    if (chromium->strays.contains(target)) {
      // Until then, as with about:blank, it stays a stray and the next change is looked at again.
      if (!is_http(url)) return;
      // Taken out before the lock is released, so a further change of the same target cannot open
      // a second tab.
      chromium->strays.erase(target);
      stray = true;
    }
    for (const auto& [id, link] : chromium->links)
      if (link.target_id == target) tab = link.tab;
  }
  if (stray) {
    // The stray window is closed whether its address becomes a tab or is refused at the cap.
    chromium->call("Target.closeTarget", {{"targetId", target}}, std::nullopt, nullptr);
    const auto settings = embedded_settings();
    if (registry().session_tab_count(chromium->session_id) >= settings.tab_cap) {
      refuse_popup(chromium->session_id, settings.tab_cap);
      return;
    }
    // The address goes on under a new tab id, outside the lock that hand_off may need.
    hand_off(chromium, url, registry().next_tab_id(), true);
    return;
  }
  if (tab) {
    const std::string title = info.value("title", "");
    auto state = registry().tab_state(*tab);
    if (state && state->title != title) registry().note_title(*tab, title);
  }
}

}  // namespace

// Called once the link is out of the table. Calls still waiting on the tab are failed first, so
// their callers get an answer, before automation drops what it kept for it. The registry decides
// whether the session hears of a closed tab; the layout is redone either way.
void forget_tab(SessionChromium& chromium, std::int32_t tab) {
  automation().fail_tab_calls(tab, "that tab is gone");
  automation().forget_closed_tab(tab);
  end_pick(tab);
  if (registry().forget_target(tab)) after_tab_closed(chromium.session_id);
  schedule_layout();
}

// Sets the zoom as a style on the page's root element; a factor of 1.5 is written as '1.500000'.
void apply_zoom(SessionChromium& chromium, const TabLink& link, double level) {
  const std::string expression =
      "document.documentElement.style.zoom = '" + std::to_string(zoom_factor(level)) + "'; true";
  json params = {{"expression", expression}};
  // Without a context the script runs in the page's own world. Both worlds share one document, so
  // the style is the same.
  if (link.nolm_main_context) params["contextId"] = link.nolm_main_context;
  chromium.call("Runtime.evaluate", std::move(params), link.cdp_session, nullptr);
}

// Sorts each message from Chromium: one with an id is a reply, one with a sessionId is an event of
// a tab, and the rest are events of the browser itself.
void route(const std::shared_ptr<SessionChromium>& chromium, const json& message) {
  if (message.contains("id") && message["id"].is_number_integer()) {
    const auto id = message["id"].get<std::int64_t>();
    // The number alone tells whose call it was: from kFirstCdpId up it was made with
    // SessionChromium::call, below that by automation.
    if (id >= headless::kFirstCdpId) {
      Callback done;
      {
        std::lock_guard guard(chromium->lock);
        if (auto it = chromium->callbacks.find(static_cast<std::int32_t>(id));
            it != chromium->callbacks.end()) {
          // Moved out and erased, so a callback runs once at most. It runs after the lock is
          // released, because callbacks such as ask_if_loaded's take that lock themselves.
          done = std::move(it->second);
          chromium->callbacks.erase(it);
        }
      }
      if (done) done(headless::reply_outcome(message));
      return;
    }
    // Automation's replies are matched by tab, which the DevTools session gives; when that session
    // has no link any more, the reply is dropped.
    std::optional<std::int32_t> tab;
    {
      std::lock_guard guard(chromium->lock);
      if (auto it = chromium->links.find(message.value("sessionId", ""));
          it != chromium->links.end())
        tab = it->second.tab;
    }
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
      // Targets other than pages, such as workers, get no tab, but one that was paused on
      // attaching must still be let run.
      chromium->call("Runtime.runIfWaitingForDebugger", json::object(),
                     params.value("sessionId", ""), nullptr);
    }
  } else if (method == "Browser.downloadWillBegin") {
    automation().download_began(chromium->session_id, text_param(params, "guid"),
                                text_param(params, "suggestedFilename"));
  } else if (method == "Browser.downloadProgress") {
    const std::string state = text_param(params, "state");
    // Progress reports in between have another state and are passed over; only the end is told,
    // with whether the file is complete.
    if (state == "completed" || state == "canceled")
      automation().download_ended(text_param(params, "guid"), state == "completed");
  } else if (method == "Target.targetInfoChanged") {
    on_target_info(chromium, params.value("targetInfo", json::object()));
  } else if (method == "Target.detachedFromTarget" || method == "Target.targetDestroyed") {
    // Both events can come for the same target. The first one takes the link out, so the second
    // finds no tab and forget_tab runs once.
    const std::string target = params.value("targetId", "");
    std::optional<std::int32_t> tab;
    {
      std::lock_guard guard(chromium->lock);
      chromium->strays.erase(target);
      for (auto it = chromium->links.begin(); it != chromium->links.end(); ++it) {
        if (it->second.target_id == target) {
          tab = it->second.tab;
          // Erasing makes the iterator invalid, so the loop has to end here.
          chromium->links.erase(it);
          break;
        }
      }
    }
    if (tab) forget_tab(*chromium, *tab);
  }
}

}  // namespace chromium_detail

std::uint64_t refused_popups() { return chromium_detail::g_refused_popups.load(); }

}  // namespace nolm::embedded_browser
