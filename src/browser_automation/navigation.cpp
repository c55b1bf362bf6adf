// Moving a session's browser between pages and tabs; the agent's pinned tab
// follows what it opens and chooses.

#include <algorithm>
#include <chrono>
#include <map>
#include <set>

#include "browser_automation/state.h"
#include "harness/tab_lists.h"

namespace nolm::browser::automation {

namespace {

// Chromium shows its own page for a navigation that failed, at an address
// of its own while the tab keeps the one asked for; what failed is on it.
constexpr std::string_view kLandedScript =
    "(() => { if (!location.href.startsWith('chrome-error://')) return null;"
    " const d = (window.loadTimeData && loadTimeData.data_) || {};"
    " const shown = document.querySelector('.error-code');"
    " return { code: (shown && shown.textContent.trim()) || d.errorCode || '' }; })()";

// Tells a page that really opened from Chromium's error page, which counts as a finished load and
// so gets past wait_for_load. The script gives null on an ordinary page. On an error page a code
// such as "ERR_NAME_NOT_RESOLVED" is reported with "net::" in front.
asio::awaitable<Result<>> check_landed(Automation& a, Automation::State& s, std::int32_t tab,
                                       std::string address) {
  auto reason = co_await a.evaluate(tab, std::string(kLandedScript));
  // A script that could not be evaluated also counts as landed: only a positive sign of the error
  // page fails the action.
  if (!reason || !reason->is_object()) co_return Result<>{};
  std::string code;
  if (auto it = reason->find("code"); it != reason->end() && it->is_string())
    code = it->get<std::string>();
  // The history verbs do not know where they lead and pass an empty address, so the tab's own
  // record supplies it for the message.
  if (address.empty()) {
    if (auto state = s.backend.tab_state(tab)) address = state->url;
  }
  if (code.empty()) {
    code = "the page could not be loaded";
  } else if (!code.starts_with("net::")) {
    code = "net::" + code;
  }
  co_return std::unexpected("could not open " + address + ": " + code);
}

// The history and reload verbs: the tab summary once the page settled.
asio::awaitable<Result<BrowserAnswer>> move_tab(Automation& a, Automation::State& s,
                                                const std::string& session_id, std::string word) {
  auto tab = CO_TRY(current_tab_or_err(s, session_id));
  // The order matters: the load must settle before the error page can be recognised, and the
  // summary is read last so that it describes the page arrived at.
  CO_TRY_VOID(co_await s.backend.navigate_history(tab, word));
  CO_TRY_VOID(co_await a.wait_for_load(tab));
  CO_TRY_VOID(co_await check_landed(a, s, tab, ""));
  auto summary = tab_summary(s, tab);
  co_return BrowserAnswer{summary.output, summary.data};
}

BrowserAnswer closed_answer(std::int32_t tab) {
  return answer_ok("closed tab " + std::to_string(tab));
}

}  // namespace

// Reads only the backend's record and never asks the page. An untitled tab is described by its
// address alone. A tab that is gone gives "no tab" with an empty object, so callers cannot count
// on the url and title keys being there.
TabSummary tab_summary(Automation::State& s, std::int32_t tab) {
  auto state = s.backend.tab_state(tab);
  if (!state) return {"no tab", json::object()};
  std::string output = state->title.empty() ? state->url : state->title + " \u2014 " + state->url;
  return {std::move(output), json{{"url", state->url}, {"title", state->title}}};
}

// Starts from the recorded summary and replaces it only when the page gives a complete answer;
// every early return hands back the record, so this never fails.
asio::awaitable<TabSummary> live_tab_summary(Automation& a, Automation::State& s, std::int32_t tab,
                                             bool discarded) {
  TabSummary summary = tab_summary(s, tab);
  auto state = s.backend.tab_state(tab);
  if (!state) co_return summary;
  // The page's own title and address: a title the page set itself, or one
  // that never finished loading, is not in the tab's record. A discarded
  // tab, or one whose page does not answer, keeps its record's.
  if (discarded) co_return summary;
  json params = {{"expression", "[document.title, location.href]"}, {"returnByValue", true}};
  // Given the short settle limit, because one page that does not answer should not hold up the
  // listing of the others.
  auto reply =
      co_await a.devtools_call(tab, "Runtime.evaluate", std::move(params), s.limits().settle);
  const json::json_pointer at("/result/value");
  if (!reply || !reply->is_object() || !reply->contains(at)) co_return summary;
  const json& value = (*reply)[at];
  // The script's answer must be exactly two strings before they are taken out; anything else falls
  // back to the record.
  if (!value.is_array() || value.size() != 2 || !value[0].is_string() || !value[1].is_string())
    co_return summary;
  // An untitled page keeps the title Chromium gives it.
  std::string title = value[0].get<std::string>();
  if (title.empty()) title = state->title;
  std::string url = value[1].get<std::string>();
  // Chromium's error page has an address of its own; the tab keeps the one asked for.
  if (url.starts_with("chrome-error:")) url = state->url;
  std::string output = title.empty() ? url : title + " \u2014 " + url;
  co_return TabSummary{std::move(output), json{{"url", url}, {"title", title}}};
}

// Checks the id against the session's own list, so an id that is not in it is refused before any
// tab is activated or closed.
Result<std::int32_t> find_tab(Automation::State& s, std::string_view session_id, std::int32_t tab) {
  for (const auto& entry : s.backend.session_tabs(session_id))
    if (entry.id == tab) return tab;
  return std::unexpected("no tab " + std::to_string(tab) +
                         " in this session; `nolm browser tab` lists them");
}

// The backend's open_url reports no id, so the new tab is found by comparing lists: with 3 and 5
// noted before and 3, 5 and 8 seen after, the answer is 8.
asio::awaitable<Result<std::int32_t>> open_tab_and_wait(Automation& a, Automation::State& s,
                                                        std::string session_id,
                                                        std::string address) {
  (void)a;
  // Held until the new tab is found. Two openings at once in a session could otherwise each take
  // the other's tab for their own.
  auto guard = co_await s.open_tab_lock.lock();
  const Limits limits = s.limits();
  std::set<std::int32_t> before;
  // The list has to be taken before the open request, or the new tab could already be in it and
  // would never be recognised.
  for (const auto& entry : s.backend.session_tabs(session_id)) before.insert(entry.id);
  CO_TRY_VOID(co_await s.backend.open_url(session_id, address, std::nullopt));
  const auto noted = std::chrono::steady_clock::now();
  for (;;) {
    for (const auto& entry : s.backend.session_tabs(session_id))
      if (!before.contains(entry.id)) co_return entry.id;
    // Tested after the search, so the list is looked at least once however short the limit is.
    if (std::chrono::steady_clock::now() - noted > limits.open_wait) break;
    co_await sleep_for(limits.tab_poll);
  }
  co_return std::unexpected(std::string("Chromium did not open a tab"));
}

asio::awaitable<Result<BrowserAnswer>> run_navigation(Automation& a, Automation::State& s,
                                                      const RunScope& scope,
                                                      const BrowserAction& action) {
  const std::string& session_id = scope.session_id;
  if (const auto* asked = std::get_if<action::Open>(&action)) {
    // Handed on as given: Chromium reads it as the check did.
    const auto* open = asked;
    CO_TRY_VOID(check_openable_url(open->url));
    std::int32_t tab = 0;
    // A pinned tab is navigated in place; only a session without one gets a new tab.
    if (auto pinned = pinned_tab(s, session_id)) {
      tab = *pinned;
      // Read before the navigation starts, so a download that begins while open_url is still
      // running is noticed.
      const auto downloads_before = download_serial(s);
      // Only an aborted navigation is worth checking for a download; other errors return at once
      // without that wait. When one did start, the answer describes the page still shown and skips
      // the load and landing checks.
      if (auto opened = co_await s.backend.open_url(session_id, open->url, tab); !opened) {
        // An address that answers with a file is saved, not shown: Chromium
        // aborts the navigation and the page stays.
        if (!opened.error().ends_with("net::ERR_ABORTED") ||
            !co_await wait_for_download_start(s, session_id, downloads_before))
          co_return std::unexpected(opened.error());
        auto summary = tab_summary(s, tab);
        co_return BrowserAnswer{summary.output, summary.data};
      }
    } else {
      auto opened_or = co_await open_tab_and_wait(a, s, session_id, open->url);
      auto opened = CO_TRY(std::move(opened_or));
      tab = opened;
      // Pinned before the load is awaited, so a slow or failed page still leaves this tab as the
      // agent's. drive_browser had no tab to name when it announced the run, so the event is sent
      // again with the new one.
      pin_tab(s, session_id, tab);
      emit_browser_driven(s, scope, tab, "open");
    }
    CO_TRY_VOID(co_await a.wait_for_load(tab));
    CO_TRY_VOID(co_await check_landed(a, s, tab, open->url));
    auto summary = tab_summary(s, tab);
    co_return BrowserAnswer{summary.output, summary.data};
  }
  if (std::holds_alternative<action::Back>(action))
    co_return co_await move_tab(a, s, session_id, "back");
  if (std::holds_alternative<action::Forward>(action))
    co_return co_await move_tab(a, s, session_id, "forward");
  if (std::holds_alternative<action::Reload>(action))
    co_return co_await move_tab(a, s, session_id, "reload");
  if (std::holds_alternative<action::Close>(action)) {
    auto tab = CO_TRY(current_tab_or_err(s, session_id));
    CO_TRY_VOID(co_await s.backend.close_tab(session_id, tab));
    // Reached only once the backend has closed the tab; a failed close returns earlier and leaves
    // the mark alone.
    mark_tab_closed(s, session_id, tab);
    co_return closed_answer(tab);
  }
  if (std::holds_alternative<action::Tabs>(action)) {
    auto tabs = s.backend.session_tabs(session_id);
    auto current = current_tab(s, session_id);
    if (tabs.empty()) co_return BrowserAnswer{"no tabs", json::array()};
    // Each tab as the page reads now; the rows and lines are made from those.
    std::vector<harness::TabEntry> entries;
    std::map<std::int32_t, std::string> descriptions;
    for (const auto& entry : tabs) {
      // The tabs are asked one after another, so several silent pages add up their waits.
      const auto summary = co_await live_tab_summary(a, s, entry.id, entry.discarded);
      descriptions[entry.id] = summary.output;
      // A tab closed during the loop has a summary without url or title, and the values from the
      // list taken at the start stand in for them.
      entries.push_back({entry.id, summary.data.value("url", entry.url),
                         summary.data.value("title", entry.title), entry.discarded});
    }
    std::string output;
    for (const auto& line :
         harness::tab_lines(entries, current, [&](std::int32_t id) { return descriptions[id]; })) {
      if (!output.empty()) output += '\n';
      output += line;
    }
    json data = json::array();
    for (auto& row : harness::tab_rows(entries, current)) data.push_back(std::move(row));
    co_return BrowserAnswer{std::move(output), std::move(data)};
  }
  if (const auto* fresh = std::get_if<action::TabNew>(&action)) {
    const std::string url = fresh->url.value_or("about:blank");
    CO_TRY_VOID(check_openable_url(url));
    auto opened_or = co_await open_tab_and_wait(a, s, session_id, url);
    auto opened = CO_TRY(std::move(opened_or));
    // As with open, the tab is pinned and announced before its load can fail.
    pin_tab(s, session_id, opened);
    emit_browser_driven(s, scope, opened, "tab_new");
    CO_TRY_VOID(co_await a.wait_for_load(opened));
    CO_TRY_VOID(co_await check_landed(a, s, opened, url));
    auto summary = tab_summary(s, opened);
    // The id goes into both the data and the text, giving a line such as "7 Title — address", so
    // the agent can name the tab later.
    summary.data["id"] = opened;
    co_return BrowserAnswer{std::to_string(opened) + " " + summary.output, summary.data};
  }
  if (const auto* to = std::get_if<action::TabSwitch>(&action)) {
    auto tab = CO_TRY(find_tab(s, session_id, to->id));
    // The pin moves only after the activation succeeded, so a failed switch leaves the agent on
    // its former tab.
    CO_TRY_VOID(co_await s.backend.activate_tab(session_id, tab));
    pin_tab(s, session_id, tab);
    auto summary = tab_summary(s, tab);
    co_return BrowserAnswer{summary.output, summary.data};
  }
  // The last alternative left. std::get throws on any other type, so an action newly routed here
  // needs its own branch above this line.
  const auto& closing = std::get<action::TabClose>(action);
  // Without an id the current tab is closed; a given id must belong to the session.
  auto tab =
      CO_TRY(closing.id ? find_tab(s, session_id, *closing.id) : current_tab_or_err(s, session_id));
  CO_TRY_VOID(co_await s.backend.close_tab(session_id, tab));
  mark_tab_closed(s, session_id, tab);
  co_return closed_answer(tab);
}

}  // namespace nolm::browser::automation
