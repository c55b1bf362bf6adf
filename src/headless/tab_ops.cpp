/*
 * Opens, navigates, reloads, zooms and closes tabs by their small ids, turning each request into
 * DevTools commands. A new tab is entered in the tab table and its id reserved on the session's
 * browser link before Chromium is asked for a page, because the attach event, handled in
 * on_target_attached, may arrive before the reply. The mutexes of the table and the links are held
 * only in short blocks and never across a co_await.
 */
#include "headless/tab_ops.h"

#include <algorithm>
#include <atomic>
#include <charconv>

#include "headless/automation.h"
#include "headless/cdp.h"
#include "headless/launch.h"
#include "headless/tab_records.h"

namespace nolm::headless {

namespace {

std::atomic<std::uint64_t> serials{1};

// Takes back a reservation that no page used, so the next page to attach is not given this id.
// Nothing happens when the link is gone or the id was already taken.
void unreserve(std::string_view session_id, std::int32_t tab_id) {
  auto& all = browser_links();
  std::lock_guard lock(all.mutex);
  auto it = all.links.find(session_id);
  if (it != all.links.end()) std::erase(it->second.reserved_tabs, tab_id);
}

}  // namespace

// std::to_chars ignores the locale, so the zoom script gets a point and not a comma, and the
// shortest form of a double fits the buffer with room to spare.
std::string shortest_decimal(double value) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, end);
}

asio::awaitable<Result<std::int32_t>> open_headless_tab(std::optional<std::int32_t> tab_id,
                                                        std::string session_id, std::string url) {
  // A browser that cannot start returns its error here, before there is a record or reservation to
  // undo.
  CO_TRY_VOID(co_await ensure_headless_browser(session_id));
  std::int32_t id = tab_id ? *tab_id : next_tab_id();
  // A page opened blank is there at once, with no load to report.
  const bool loads = url != "about:blank";
  {
    auto& table = tab_records();
    std::lock_guard lock(table.mutex);
    auto it = std::find_if(table.records.begin(), table.records.end(),
                           [&](const TabRecord& r) { return r.id == id; });
    // Reopening drops the old target and CDP session, so the attach event can bind the tab to its
    // new page; address and title stay until that page reports its own. An id without a record
    // gets a new one.
    if (it != table.records.end()) {
      it->loading = loads;
      it->settling = false;
      it->target_id.reset();
      it->cdp_session.reset();
    } else {
      table.records.push_back({session_id, url, "", std::nullopt, std::nullopt, id, loads});
    }
  }
  {
    // This must come before Target.createTarget: a page attaching during the call takes the oldest
    // reserved id. Without a reservation it would get a fresh id and a second record.
    auto& all = browser_links();
    std::lock_guard lock(all.mutex);
    auto it = all.links.find(session_id);
    if (it != all.links.end()) it->second.reserved_tabs.push_back(id);
  }
  json params = {{"url", url}};
  auto created = co_await cdp_call(session_id, "Target.createTarget", std::move(params));
  if (!created) {
    // After a failure the record stays but stops loading, so list_tabs shows a tab without a
    // target as discarded.
    unreserve(session_id, id);
    auto& table = tab_records();
    std::lock_guard lock(table.mutex);
    for (auto& record : table.records) {
      if (record.id != id) continue;
      record.loading = false;
      break;
    }
    co_return std::unexpected("Chromium did not open a tab: " + created.error());
  }
  std::string target;
  if (created->is_object() && created->contains("targetId") && (*created)["targetId"].is_string())
    target = (*created)["targetId"].get<std::string>();
  {
    auto& table = tab_records();
    std::lock_guard lock(table.mutex);
    for (auto& record : table.records) {
      if (record.id != id) continue;
      // The attach event may have stored the target already; that value is kept.
      if (!record.target_id) record.target_id = target;
      break;
    }
  }
  co_return id;
}

asio::awaitable<Result<>> navigate_tab(std::string session_id, std::string url,
                                       std::optional<std::int32_t> tab_id) {
  if (tab_id && tab_attached(*tab_id)) {
    json params = {{"url", url}};
    auto sent_or = co_await automation().devtools_send(*tab_id, "Page.navigate", std::move(params));
    auto sent = CO_TRY(std::move(sent_or));
    // A navigation Chromium could not make shows its error page; say so.
    if (sent.is_object() && sent.contains("errorText") && sent["errorText"].is_string() &&
        !sent["errorText"].get_ref<const std::string&>().empty())
      co_return std::unexpected("could not open " + url + ": " +
                                sent["errorText"].get<std::string>());
    co_return Result<>{};
  }
  // Without a tab id, or with one that has no attached page, the address opens in a new tab. It
  // becomes the current tab only once opened, so a failure leaves the current tab as it was.
  auto opened_or = co_await open_headless_tab(std::nullopt, session_id, url);
  auto opened = CO_TRY(std::move(opened_or));
  set_current_tab(session_id, opened);
  co_return Result<>{};
}

void switch_headless_tab(std::string_view session_id, std::int32_t tab_id) {
  // An unknown tab yields an empty optional, which equals no session, so it is ignored just like a
  // tab of another session.
  if (session_of_tab(tab_id) == session_id) set_current_tab(session_id, tab_id);
}

asio::awaitable<Result<>> page_control(std::string verb, std::int32_t tab_id) {
  if (verb == "back" || verb == "forward") {
    auto history_or =
        co_await automation().devtools_send(tab_id, "Page.getNavigationHistory", json::object());
    auto history = CO_TRY(std::move(history_or));
    std::int64_t index = 0;
    if (history.is_object() && history.contains("currentIndex")) {
      const json& current = history["currentIndex"];
      if (current.is_number_integer() &&
          !(current.is_number_unsigned() && current.get<std::uint64_t>() > INT64_MAX))
        index = current.get<std::int64_t>();
    }
    // With currentIndex 2 and three entries, "back" asks for entry 1, while "forward" gives 3,
    // which is past the end. Stepping off either end does nothing and counts as success.
    index += verb == "back" ? -1 : 1;
    if (index < 0) co_return Result<>{};
    if (!history.contains("entries") || !history["entries"].is_array()) co_return Result<>{};
    const json& entries = history["entries"];
    if (static_cast<std::uint64_t>(index) >= entries.size()) co_return Result<>{};
    const json& entry = entries[static_cast<std::size_t>(index)];
    // The key is checked first because operator[] on a const json object must not be given a
    // missing key.
    json entry_id = entry.is_object() && entry.contains("id") ? entry["id"] : json(nullptr);
    json params = {{"entryId", entry_id}};
    CO_TRY_DISCARD(co_await automation().devtools_send(tab_id, "Page.navigateToHistoryEntry",
                                                       std::move(params)));
    co_return Result<>{};
  }
  Result<json> done;
  if (verb == "stop") {
    done = co_await automation().devtools_send(tab_id, "Page.stopLoading", json::object());
  } else if (verb == "hard_reload") {
    json params = {{"ignoreCache", true}};
    done = co_await automation().devtools_send(tab_id, "Page.reload", std::move(params));
  } else {
    done = co_await automation().devtools_send(tab_id, "Page.reload", json::object());
  }
  if (!done) co_return std::unexpected(done.error());
  co_return Result<>{};
}

asio::awaitable<Result<>> set_tab_zoom(std::int32_t tab_id, std::uint32_t percent) {
  // The division is done in double, so 125 percent becomes '1.25' and 100 becomes '1'.
  std::string script = "document.documentElement.style.zoom = '" +
                       shortest_decimal(static_cast<double>(percent) / 100.0) + "'; true";
  CO_TRY_DISCARD(co_await automation().evaluate(tab_id, std::move(script)));
  co_return Result<>{};
}

asio::awaitable<Result<>> close_headless_tab(std::string session_id, std::int32_t tab_id) {
  std::optional<std::string> target;
  bool found = false;
  {
    auto& table = tab_records();
    std::lock_guard lock(table.mutex);
    for (const auto& record : table.records) {
      if (record.id != tab_id || record.session_id != session_id) continue;
      found = true;
      target = record.target_id;
      break;
    }
  }
  if (!found) co_return std::unexpected("no tab " + std::to_string(tab_id));
  // The record goes before the target is closed, so the later destroyed event finds no tab to
  // forget. The result of the close is ignored: the tab is gone for callers either way.
  forget_tab(session_id, tab_id);
  if (target) {
    json params = {{"targetId", *target}};
    (void)co_await cdp_call(session_id, "Target.closeTarget", std::move(params));
  }
  co_return Result<>{};
}

std::uint64_t next_serial() { return serials.fetch_add(1); }

}  // namespace nolm::headless
