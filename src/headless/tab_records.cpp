/*
 * Keeps the table of tabs and the current tab of each session, and applies Chromium's page events
 * to them. An attaching page is bound to a record in on_target_attached; later loading, target and
 * destruction events find that record by tab id or target id and change or remove it. The table
 * and the current tabs have separate mutexes, and neither is taken while the other is held.
 * Commands to Chromium and calls into the automation layer are made without the table's lock.
 */
#include "headless/tab_records.h"

#include <algorithm>
#include <atomic>
#include <map>

#include <nlohmann/json.hpp>

#include "headless/automation_hooks.h"
#include "headless/cdp.h"

namespace nolm::headless {

namespace {

// Ids only count up from 1, so the id of a closed tab is not given to a later one.
std::atomic<std::int32_t> tab_ids{1};

// The transparent std::less<> lets a string_view be looked up without building a string.
struct CurrentTabs {
  std::mutex mutex;
  std::map<std::string, std::int32_t, std::less<>> tabs;
};

// Allocated once and never destroyed, so threads still running while the program exits can go on
// using it; tab_records() does the same.
CurrentTabs& current_tabs() {
  static auto* current = new CurrentTabs();
  return *current;
}

// Gives an empty string when the value is no object, the key is missing or its value is not a
// string, so malformed event data does not throw.
std::string text_at(const json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// Unlike text_at, this tells a missing text from an empty one, which matters where absence changes
// the course taken, as with openerId.
std::optional<std::string> optional_text_at(const json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The pointer leads into the vector: use it only under the table's mutex and before records are
// added or erased.
TabRecord* find_record(std::vector<TabRecord>& records, std::int32_t tab_id) {
  for (auto& record : records) {
    if (record.id == tab_id) return &record;
  }
  return nullptr;
}

}  // namespace

TabTable& tab_records() {
  static auto* table = new TabTable();
  return *table;
}

std::int32_t next_tab_id() { return tab_ids.fetch_add(1); }

std::optional<std::int32_t> tab_for_cdp_session(std::string_view cdp_session) {
  auto& table = tab_records();
  std::lock_guard lock(table.mutex);
  for (const auto& record : table.records) {
    // A record without a CDP session compares unequal to any text, even an empty one, so detached
    // tabs are never found here.
    if (record.cdp_session == cdp_session) return record.id;
  }
  return std::nullopt;
}

std::optional<std::string> session_of_tab(std::int32_t tab_id) {
  auto& table = tab_records();
  std::lock_guard lock(table.mutex);
  if (auto* record = find_record(table.records, tab_id)) return record->session_id;
  return std::nullopt;
}

std::optional<TabInfo> tab_info(std::int32_t tab_id) {
  auto& table = tab_records();
  std::lock_guard lock(table.mutex);
  if (auto* record = find_record(table.records, tab_id)) {
    return TabInfo{record->url, record->title, record->loading};
  }
  return std::nullopt;
}

bool tab_attached(std::int32_t tab_id) {
  auto& table = tab_records();
  std::lock_guard lock(table.mutex);
  auto* record = find_record(table.records, tab_id);
  return record && record->cdp_session;
}

std::vector<TabSummary> list_tabs(std::string_view session_id) {
  // Read before the table is locked, so the two mutexes are not held together.
  auto current = current_tab(session_id);
  std::vector<TabSummary> out;
  auto& table = tab_records();
  std::lock_guard lock(table.mutex);
  for (const auto& record : table.records) {
    if (record.session_id != session_id) continue;
    out.push_back({record.url, record.title, record.id, current == record.id,
                   !record.target_id && !record.loading});
  }
  return out;
}

std::optional<std::int32_t> current_tab(std::string_view session_id) {
  auto& current = current_tabs();
  std::lock_guard lock(current.mutex);
  auto it = current.tabs.find(session_id);
  if (it == current.tabs.end()) return std::nullopt;
  return it->second;
}

void set_current_tab(std::string_view session_id, std::int32_t tab_id) {
  auto& current = current_tabs();
  std::lock_guard lock(current.mutex);
  current.tabs.insert_or_assign(std::string(session_id), tab_id);
}

void clear_current_tab(std::string_view session_id) {
  auto& current = current_tabs();
  std::lock_guard lock(current.mutex);
  if (auto it = current.tabs.find(session_id); it != current.tabs.end()) current.tabs.erase(it);
}

// Removes the tab and, if it was current, passes that role to the session's last remaining record,
// the one added latest. With tabs 3, 5 and 8 and 5 current, forgetting 5 makes 8 current, while
// forgetting 3 leaves 5 current. When no tab remains, the entry is cleared.
void forget_tab(std::string_view session_id, std::int32_t tab_id) {
  forget_tab_automation(tab_id);
  std::optional<std::int32_t> newest;
  {
    auto& table = tab_records();
    std::lock_guard lock(table.mutex);
    std::erase_if(table.records, [&](const TabRecord& record) { return record.id == tab_id; });
    for (const auto& record : table.records) {
      if (record.session_id == session_id) newest = record.id;
    }
  }
  if (current_tab(session_id) != tab_id) return;
  if (newest) {
    set_current_tab(session_id, *newest);
  } else {
    clear_current_tab(session_id);
  }
}

// Keeps the records with their ids, addresses and titles but cuts them from the browser. list_tabs
// then shows them as discarded, and open_headless_tab can reopen one under its old id.
void detach_session_tabs(std::string_view session_id) {
  auto& table = tab_records();
  std::lock_guard lock(table.mutex);
  for (auto& record : table.records) {
    if (record.session_id != session_id) continue;
    record.target_id.reset();
    record.cdp_session.reset();
    record.loading = false;
    record.settling = false;
  }
}

void update_tab_from_target_info(const json& target_info) {
  auto target = optional_text_at(target_info, "targetId");
  if (!target) return;
  auto& table = tab_records();
  std::lock_guard lock(table.mutex);
  for (auto& record : table.records) {
    if (record.target_id != *target) continue;
    record.url = text_at(target_info, "url");
    record.title = text_at(target_info, "title");
    // Loading ends only after a stop event has set settling. Information that arrives in mid-load
    // updates address and title but leaves the tab loading, and a new load clears settling, so a
    // late answer to the previous stop does not end it.
    if (record.settling) record.loading = record.settling = false;
    return;
  }
}

// Binds a newly attached page to a tab id. It looks first for a record that already holds the
// target, then takes the oldest reservation, and otherwise makes a new record. The page is then
// set up and allowed to run.
void on_target_attached(std::string_view session_id, const json& params) {
  auto cdp_session = optional_text_at(params, "sessionId");
  if (!cdp_session) return;
  json info =
      params.is_object() && params.contains("targetInfo") ? params["targetInfo"] : json(nullptr);
  // Workers and other targets that are not pages get no tab, but must still be told to run, or one
  // that waits for the debugger would stay paused.
  if (text_at(info, "type") != "page") {
    send_cdp_command(session_id, *cdp_session, "Runtime.runIfWaitingForDebugger", json::object());
    return;
  }
  std::string target = text_at(info, "targetId");
  bool opened_by_page = optional_text_at(info, "openerId").has_value();

  std::int32_t chosen = 0;
  bool closing = false;  // a page the start closed, attaching on its way out
  {
    // The links' lock is held around the table's, in the order every holder of both must keep, so
    // that choosing the id and using up its reservation are one step.
    auto& all = browser_links();
    std::lock_guard links_lock(all.mutex);
    auto link = all.links.find(session_id);
    BrowserLink* own = link == all.links.end() ? nullptr : &link->second;
    closing = own && own->closed_at_start.contains(target);
    if (!closing) {
      auto& table = tab_records();
      std::lock_guard lock(table.mutex);
      // Target ids are one browser's: another session's record may hold the same one.
      auto known = std::find_if(
          table.records.begin(), table.records.end(),
          [&](const TabRecord& r) { return r.session_id == session_id && r.target_id == target; });
      if (known != table.records.end()) {
        // The reply to Target.createTarget came first and stored the target. The reservation is
        // dropped here, or the next page to attach would take this tab's id.
        chosen = known->id;
        if (own) std::erase(own->reserved_tabs, chosen);
      } else if (!opened_by_page && own && !own->reserved_tabs.empty()) {
        // Reservations are used in the order they were made. A page with an opener never takes
        // one, since it was opened by another page and not by open_headless_tab.
        chosen = own->reserved_tabs.front();
        own->reserved_tabs.pop_front();
      } else {
        // A popup, or a page that nobody reserved an id for, becomes a tab of its own and counts
        // as loading from the start.
        chosen = next_tab_id();
        table.records.push_back(
            {std::string(session_id), "", "", std::nullopt, std::nullopt, chosen, true});
      }
      if (auto* record = find_record(table.records, chosen)) {
        record->target_id = target;
        record->cdp_session = *cdp_session;
        record->url = text_at(info, "url");
        record->title = text_at(info, "title");
      }
    }
  }
  if (closing) {
    send_cdp_command(session_id, *cdp_session, "Runtime.runIfWaitingForDebugger", json::object());
    return;
  }
  // A page opened by another page comes to the front, as a popup does in a visible browser.
  if (opened_by_page) set_current_tab(session_id, chosen);
  // The domains are enabled before the page is allowed to run, so its first events are already
  // reported. Runtime.runIfWaitingForDebugger must stay last.
  send_cdp_command(session_id, *cdp_session, "Page.enable", json::object());
  send_cdp_command(session_id, *cdp_session, "Runtime.enable", json::object());
  send_cdp_command(session_id, *cdp_session, "Inspector.enable", json::object());
  send_cdp_command(session_id, *cdp_session, "Emulation.setFocusEmulationEnabled",
                   {{"enabled", true}});
  send_cdp_command(session_id, *cdp_session, "Runtime.runIfWaitingForDebugger", json::object());
}

void on_target_destroyed(std::string_view session_id, const json& params) {
  auto target = optional_text_at(params, "targetId");
  std::optional<std::int32_t> gone;
  {
    auto& table = tab_records();
    std::lock_guard lock(table.mutex);
    for (const auto& record : table.records) {
      // Only an attached tab is forgotten. The check that target_id is set keeps an event without
      // a targetId from matching a record that has no target either.
      if (record.session_id == session_id && record.target_id && record.target_id == target &&
          record.cdp_session) {
        gone = record.id;
        break;
      }
    }
  }
  if (gone) forget_tab(session_id, *gone);
}

void on_frame_navigated(std::int32_t tab_id, const json& params) {
  json frame = params.is_object() && params.contains("frame") ? params["frame"] : json(nullptr);
  // A frame with a parent is a subframe, whose navigation does not count as one of the tab.
  if (frame.is_object() && frame.contains("parentId") && !frame["parentId"].is_null()) return;
  main_frame_navigated(tab_id);
}

// Drives the loading state: a start sets loading, a stop sets settling, and
// update_tab_from_target_info clears both once the address and title are read back.
void on_loading_event(std::string_view session_id, std::int32_t tab_id, std::string_view method,
                      const json& params) {
  auto frame = optional_text_at(params, "frameId");
  std::optional<std::string> target;
  {
    auto& table = tab_records();
    std::lock_guard lock(table.mutex);
    auto* record = find_record(table.records, tab_id);
    if (!record) return;
    // The main frame's id equals the page's target id, so any other id is a subframe. An event
    // without a frameId is taken as the main frame's.
    if (frame && record->target_id != *frame) return;  // a subframe
    if (method == "Page.frameStartedLoading") {
      record->loading = true;
      record->settling = false;
    } else if (record->loading) {
      record->settling = true;
    }
    target = record->target_id;
  }
  // A page that finished loading before its "Page.enable" took effect sends no load event,
  // only the main frame's stop: refresh its address and title on that too.
  if (method == "Page.frameStartedLoading" || !target) return;
  // The answer is not awaited, as this runs on the thread that reads the browser's messages.
  json message = {{"id", next_cdp_id()},
                  {"method", "Target.getTargetInfo"},
                  {"params", {{"targetId", *target}}}};
  (void)send_cdp_message(session_id, message);
}

// Arguments of "a", 1 and an object described as "Object" give "a 1 Object". Strings go in without
// quotes, other values as JSON.
std::string console_text(const json& params) {
  std::string out;
  json args = params.is_object() && params.contains("args") ? params["args"] : json(nullptr);
  if (!args.is_array()) return out;
  bool first = true;
  for (const auto& arg : args) {
    if (!first) out += ' ';
    first = false;
    if (arg.is_object() && arg.contains("value") && !arg["value"].is_null()) {
      const json& value = arg["value"];
      // The replace handler substitutes invalid UTF-8, where the default one would throw.
      out += value.is_string() ? value.get<std::string>()
                               : value.dump(-1, ' ', false, json::error_handler_t::replace);
    } else if (auto description = optional_text_at(arg, "description")) {
      out += *description;
    } else {
      out += "undefined";
    }
  }
  return out;
}

void on_console_called(std::int32_t tab_id, const json& params) {
  std::string type = text_at(params, "type");
  // Only "error" and "assert" calls are marked as errors; warnings go in as ordinary entries.
  push_console_entry(tab_id, type == "error" || type == "assert", console_text(params));
}

void on_exception_thrown(std::int32_t tab_id, const json& params) {
  json details = params.is_object() && params.contains("exceptionDetails")
                     ? params["exceptionDetails"]
                     : json(nullptr);
  json exception =
      details.is_object() && details.contains("exception") ? details["exception"] : json(nullptr);
  std::string text;
  // The exception's own description is preferred; the general text of the details serves when a
  // thrown value has none.
  if (auto description = optional_text_at(exception, "description")) {
    text = *description;
  } else if (auto plain = optional_text_at(details, "text")) {
    text = *plain;
  } else {
    text = "uncaught exception";
  }
  push_console_entry(tab_id, true, std::move(text));
}

// Every dialog is accepted at once, since an open one blocks the page. The console entry is what
// remains of it, for example "[confirm] Delete? (accepted)".
void on_dialog_opening(std::string_view session_id, std::int32_t tab_id,
                       std::string_view cdp_session, const json& params) {
  auto type = optional_text_at(params, "type").value_or("dialog");
  auto message = text_at(params, "message");
  push_console_entry(tab_id, false, "[" + type + "] " + message + " (accepted)");
  // Chromium refuses a null promptText and the page stays blocked: leave it
  // out when the dialog has no default.
  json answer = {{"accept", true}};
  if (params.is_object() && params.contains("defaultPrompt") && !params["defaultPrompt"].is_null())
    answer["promptText"] = params["defaultPrompt"];
  send_cdp_command(session_id, cdp_session, "Page.handleJavaScriptDialog", std::move(answer));
}

void close_session_browser(std::string_view session_id) {
  forget_session_automation(session_id);
  take_browser_link(session_id);  // dropped here, closing the browser
  // The ids are collected first, so that forget_tab_automation can be called for each after the
  // table's lock is released.
  std::vector<std::int32_t> ids;
  {
    auto& table = tab_records();
    std::lock_guard lock(table.mutex);
    for (const auto& record : table.records) {
      if (record.session_id == session_id) ids.push_back(record.id);
    }
  }
  {
    auto& table = tab_records();
    std::lock_guard lock(table.mutex);
    std::erase_if(table.records,
                  [&](const TabRecord& record) { return record.session_id == session_id; });
  }
  for (auto id : ids) forget_tab_automation(id);
  clear_current_tab(session_id);
}

}  // namespace nolm::headless
