// The entry of an agent's browser action: the session marked as driven while
// it runs, the tab it starts from found (restored, adopted, woken), the run
// numbered, and the action's body dispatched.

#include <algorithm>
#include <atomic>

#include "browser_automation/state.h"

namespace nolm::browser::automation {

namespace {

// The action's tag, as its JSON form writes it.
std::string_view verb_of(const BrowserAction& action) {
  return action::nolm_json_union(static_cast<const BrowserAction*>(nullptr)).tags[action.index()];
}

bool is_input(std::string_view verb) {
  return verb == "click" || verb == "dbl_click" || verb == "hover" || verb == "type" ||
         verb == "fill" || verb == "press" || verb == "check" || verb == "uncheck";
}

bool is_tab_management(std::string_view verb) {
  return verb == "close" || verb == "tabs" || verb == "tab_new" || verb == "tab_switch" ||
         verb == "tab_close";
}

// Actions that replace the page: they never wait for the one they leave,
// or a page that never loads could not be left at all.
bool leaves_the_page(std::string_view verb) {
  return verb == "open" || verb == "back" || verb == "forward" || verb == "reload";
}

// A pinned tab that was closed by hand: another tab of its site, or its
// address opened again. Nothing here fails the request.
asio::awaitable<void> restore_agent_tab(Automation& a, Automation::State& s,
                                        const std::string& session_id) {
  if (current_tab(s, session_id)) co_return;
  auto record = pinned_record(s, session_id);
  if (!record || record->closed) co_return;
  std::vector<std::int32_t> same;
  for (const auto& entry : s.backend.session_tabs(session_id))
    if (same_origin(entry.url, record->url)) same.push_back(entry.id);
  if (!same.empty()) {
    auto shown = s.backend.session_current_tab(session_id);
    bool shown_matches = shown && std::find(same.begin(), same.end(), *shown) != same.end();
    pin_tab(s, session_id, shown_matches ? *shown : same.back());
    co_return;
  }
  if (!check_openable_url(record->url)) co_return;
  auto opened = co_await open_tab_and_wait(a, s, session_id, record->url);
  if (!opened) co_return;
  if (!co_await a.wait_for_load(*opened)) co_return;
  pin_tab(s, session_id, *opened);
}

asio::awaitable<Result<BrowserAnswer>> run_browser_action(Automation& a, Automation::State& s,
                                                          const RunScope& scope,
                                                          const BrowserAction& action) {
  const std::string_view verb = verb_of(action);
  switch (action.index()) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
    case 7:
    case 8:
      co_return co_await run_navigation(a, s, scope, action);
    case 10:
    case 11:
    case 12:
    case 13:
    case 17:
    case 18:
    case 19:
    case 20:
    case 21:
      co_return co_await run_pointer(a, s, scope.session_id, action);
    case 14:
    case 15:
    case 16:
      co_return co_await run_keyboard(a, s, scope.session_id, action);
    case 25:
    case 29:
    case 30:
    case 31:
      co_return co_await run_emulation(a, s, scope.session_id, action);
    case 32:
    case 33:
      co_return co_await run_recording(a, s, scope.session_id, action);
    case 9:
    case 22:
    case 23:
    case 24:
    case 26:
    case 27:
    case 28:
      co_return co_await run_reading(a, s, scope.session_id, action);
  }
  co_return std::unexpected(std::string(verb) + " is not a browser action");
}

}  // namespace

asio::awaitable<Result<BrowserAnswer>> Automation::drive_browser(std::string session_id,
                                                                 BrowserAction action) {
  auto& s = *state_;
  auto mark = s.active.mark_session_active(session_id);
  const std::string_view verb = verb_of(action);
  const bool tab_management = is_tab_management(verb);

  std::optional<std::int32_t> tab;
  if (verb == "open") {
    tab = automation::pinned_tab(s, session_id);
  } else if (tab_management) {
    tab = automation::current_tab(s, session_id);
  } else {
    co_await restore_agent_tab(*this, s, session_id);
    tab = automation::current_tab(s, session_id);
  }
  if (tab) {
    pin_tab(s, session_id, *tab);
    s.backend.touch_browser(*tab);
  }
  if (tab && !tab_management) {
    const bool stays = !leaves_the_page(verb);
    CO_TRY_VOID(co_await s.backend.wake_tab(session_id, *tab, stays));
    if (stays) CO_TRY_VOID(co_await wait_page_loaded(*tab));
  }
  if (tab && is_input(verb)) {
    CO_TRY_VOID(co_await s.backend.prepare_input_window(*tab));
  }

  RunScope scope{session_id, s.run_numbers.fetch_add(1)};
  emit_browser_driven(s, scope, tab, verb);
  auto done = co_await run_browser_action(*this, s, scope, action);
  if (is_input(verb)) {
    if (tab) s.backend.input_done(*tab);
    (void)s.backend.refresh_browser_layout();
  }
  auto after = automation::current_tab(s, session_id);
  if (after) {
    s.backend.touch_browser(*after);
    pin_tab(s, session_id, *after);
  }
  emit_browser_driven(s, scope, after, std::nullopt);
  co_return done;
}

}  // namespace nolm::browser::automation
