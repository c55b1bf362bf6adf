/*
 * Passes events from the headless layer on to the automation core, picking the few text fields it
 * needs out of the DevTools json. Navigations and forgotten tabs and sessions are also noted in
 * one record under a mutex, which the read-back functions at the end copy from. That mutex is
 * released before the automation is called, so the core does not run under it.
 */
#include "headless/automation_hooks.h"

#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "headless/automation.h"

namespace nolm::headless {

namespace {

constexpr std::size_t kForgottenKept = 100;  // what the tests read back, bounded

// At 100 entries the oldest is erased first, so the list keeps the newest 100 in order. The caller
// must hold the mutex that guards the list.
template <class T>
void remember(std::vector<T>& list, T value) {
  if (list.size() >= kForgottenKept) list.erase(list.begin());
  list.push_back(std::move(value));
}

struct Handed {
  std::mutex mutex;
  std::map<std::int32_t, std::size_t> navigations;
  std::vector<std::int32_t> forgotten_tabs;
  std::vector<std::string> forgotten_sessions;
};

// Allocated once and never destroyed, so a detached reader thread can still use it while the
// process exits.
Handed& handed() {
  static auto* state = new Handed();
  return *state;
}

}  // namespace

namespace {

// A missing key, a value that is not a string and params that are not an object all give an empty
// string, so an odd event does not throw.
std::string text_param(const nlohmann::json& params, const char* key) {
  if (!params.is_object()) return {};
  auto it = params.find(key);
  return it != params.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

void tab_crashed(std::int32_t tab_id) { automation().tab_crashed(tab_id); }

void download_began(std::string_view session_id, const nlohmann::json& params) {
  automation().download_began(session_id, text_param(params, "guid"),
                              text_param(params, "suggestedFilename"));
}

void download_progressed(const nlohmann::json& params) {
  const std::string state = text_param(params, "state");
  // Only the two final states are passed on; progress in between, such as "inProgress", does
  // nothing.
  if (state == "completed" || state == "canceled")
    automation().download_ended(text_param(params, "guid"), state == "completed");
}

void deliver_tab_reply(std::int32_t tab_id, std::int32_t request_id,
                       Result<nlohmann::json> outcome) {
  automation().complete_devtools_call(tab_id, request_id, std::move(outcome));
}

void push_console_entry(std::int32_t tab_id, bool error, std::string text) {
  automation().push_console_message(tab_id, error ? 1 : 0, std::move(text));
}

void main_frame_navigated(std::int32_t tab_id) {
  {
    std::lock_guard lock(handed().mutex);
    ++handed().navigations[tab_id];
  }
  automation().note_navigation(tab_id);
}

void forget_tab_automation(std::int32_t tab_id) {
  {
    std::lock_guard lock(handed().mutex);
    // Dropping the count makes main_frame_navigations answer 0 for this tab again.
    handed().navigations.erase(tab_id);
    remember(handed().forgotten_tabs, tab_id);
  }
  automation().forget_closed_tab(tab_id);
}

void browser_lost_for_tab(std::int32_t tab_id) {
  // The waiting calls are failed first, before the automation is told to forget the tab they
  // belong to.
  automation().fail_tab_calls(tab_id, "Chromium exited");
  forget_tab_automation(tab_id);
}

void forget_session_automation(std::string_view session_id) {
  {
    std::lock_guard lock(handed().mutex);
    remember(handed().forgotten_sessions, std::string(session_id));
  }
  automation().forget_session_automation(session_id);
}

std::vector<ConsoleLine> console_lines(std::int32_t tab_id) {
  std::vector<ConsoleLine> out;
  for (auto& m : automation().console_messages(tab_id))
    out.push_back({m.flag == 1, std::move(m.text)});
  return out;
}

std::size_t main_frame_navigations(std::int32_t tab_id) {
  std::lock_guard lock(handed().mutex);
  auto it = handed().navigations.find(tab_id);
  return it == handed().navigations.end() ? 0 : it->second;
}

std::vector<std::int32_t> forgotten_tabs() {
  std::lock_guard lock(handed().mutex);
  return handed().forgotten_tabs;
}

std::vector<std::string> forgotten_sessions() {
  std::lock_guard lock(handed().mutex);
  return handed().forgotten_sessions;
}

}  // namespace nolm::headless
