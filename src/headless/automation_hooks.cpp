#include "headless/automation_hooks.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <set>

#include <boost/asio/this_coro.hpp>

#include "headless/cdp.h"
#include "headless/settings.h"

namespace nolm::headless {

namespace {

constexpr std::size_t kConsoleKept = 200;
constexpr std::size_t kForgottenKept = 100;  // what the tests read back, bounded

template <class T>
void remember(std::vector<T>& list, T value) {
  if (list.size() >= kForgottenKept) list.erase(list.begin());
  list.push_back(std::move(value));
}

struct Automation {
  std::mutex mutex;
  std::map<std::string, std::int32_t, std::less<>> session_tabs;
  std::multiset<std::string, std::less<>> in_use;
  std::map<std::pair<std::int32_t, std::int32_t>, std::shared_ptr<ReplySlot>> waiting;
  std::map<std::int32_t, std::deque<ConsoleLine>> console;
  std::map<std::int32_t, std::size_t> navigations;
  std::vector<std::int32_t> forgotten_tabs;
  std::vector<std::string> forgotten_sessions;
};

Automation& automation() {
  static auto* state = new Automation();
  return *state;
}

std::atomic<std::int32_t> request_ids{1};

}  // namespace

runtime::AsyncMutex& action_lock() {
  static auto* lock = new runtime::AsyncMutex();
  return *lock;
}

std::optional<std::int32_t> automation_tab(std::string_view session_id) {
  auto& state = automation();
  std::lock_guard lock(state.mutex);
  auto it = state.session_tabs.find(session_id);
  if (it == state.session_tabs.end()) return std::nullopt;
  return it->second;
}

void set_automation_tab(std::string_view session_id, std::optional<std::int32_t> tab_id) {
  auto& state = automation();
  std::lock_guard lock(state.mutex);
  if (tab_id) {
    state.session_tabs.insert_or_assign(std::string(session_id), *tab_id);
  } else if (auto it = state.session_tabs.find(session_id); it != state.session_tabs.end()) {
    state.session_tabs.erase(it);
  }
}

void mark_session_in_use(std::string_view session_id) {
  auto& state = automation();
  std::lock_guard lock(state.mutex);
  state.in_use.emplace(session_id);
}

void unmark_session_in_use(std::string_view session_id) {
  auto& state = automation();
  std::lock_guard lock(state.mutex);
  if (auto it = state.in_use.find(session_id); it != state.in_use.end()) state.in_use.erase(it);
}

bool session_in_use(std::string_view session_id) {
  auto& state = automation();
  std::lock_guard lock(state.mutex);
  return state.in_use.contains(session_id);
}

void deliver_tab_reply(std::int32_t tab_id, std::int32_t request_id, Result<json> outcome) {
  std::shared_ptr<ReplySlot> slot;
  {
    auto& state = automation();
    std::lock_guard lock(state.mutex);
    auto it = state.waiting.find({tab_id, request_id});
    if (it == state.waiting.end()) return;
    slot = std::move(it->second);
    state.waiting.erase(it);
  }
  slot->try_send(boost::system::error_code{}, std::move(outcome));
}

void push_console_entry(std::int32_t tab_id, bool error, std::string text) {
  auto& state = automation();
  std::lock_guard lock(state.mutex);
  auto& lines = state.console[tab_id];
  if (lines.size() >= kConsoleKept) lines.pop_front();
  lines.push_back({error, std::move(text)});
}

void main_frame_navigated(std::int32_t tab_id) {
  auto& state = automation();
  std::lock_guard lock(state.mutex);
  ++state.navigations[tab_id];
}

void forget_tab_automation(std::int32_t tab_id) {
  std::vector<std::shared_ptr<ReplySlot>> closed;
  {
    auto& state = automation();
    std::lock_guard lock(state.mutex);
    state.console.erase(tab_id);
    state.navigations.erase(tab_id);
    remember(state.forgotten_tabs, tab_id);
    for (auto it = state.waiting.begin(); it != state.waiting.end();) {
      if (it->first.first != tab_id) {
        ++it;
        continue;
      }
      closed.push_back(std::move(it->second));
      it = state.waiting.erase(it);
    }
  }
  for (auto& slot : closed) slot->close();
}

void forget_session_automation(std::string_view session_id) {
  auto& state = automation();
  std::lock_guard lock(state.mutex);
  if (auto it = state.session_tabs.find(session_id); it != state.session_tabs.end())
    state.session_tabs.erase(it);
  remember(state.forgotten_sessions, std::string(session_id));
}

asio::awaitable<Result<json>> tab_command(std::int32_t tab_id, std::string method, json params) {
  std::int32_t id = request_ids.fetch_add(1);
  auto executor = co_await asio::this_coro::executor;
  auto slot = std::make_shared<ReplySlot>(executor, 1);
  auto& state = automation();
  {
    std::lock_guard lock(state.mutex);
    state.waiting[{tab_id, id}] = slot;
  }
  json message = {{"id", id}, {"method", method}, {"params", std::move(params)}};
  if (auto sent = send_to_tab(tab_id, std::move(message)); !sent) {
    std::lock_guard lock(state.mutex);
    state.waiting.erase({tab_id, id});
    co_return std::unexpected(sent.error());
  }
  touch_browser_link(tab_id);
  auto limit = headless_settings().call_limit;
  auto reply = co_await wait_for_reply(*slot, limit);
  if (reply) co_return std::move(*reply);
  if (reply.error() == NoReply::closed) co_return std::unexpected(std::string("that tab is gone"));
  {
    std::lock_guard lock(state.mutex);
    state.waiting.erase({tab_id, id});
  }
  co_return std::unexpected(method + " timed out after " + seconds_text(limit) + "s");
}

asio::awaitable<Result<json>> evaluate_in_tab(std::int32_t tab_id, std::string script) {
  json params = {
      {"expression", std::move(script)}, {"returnByValue", true}, {"awaitPromise", true}};
  auto reply = co_await tab_command(tab_id, "Runtime.evaluate", std::move(params));
  if (!reply) co_return std::unexpected(reply.error());
  if (reply->is_object() && reply->contains("exceptionDetails")) {
    const json& details = (*reply)["exceptionDetails"];
    if (details.contains("exception") && details["exception"].contains("description") &&
        details["exception"]["description"].is_string())
      co_return std::unexpected(details["exception"]["description"].get<std::string>());
    co_return std::unexpected(std::string("the script threw"));
  }
  if (reply->is_object() && reply->contains("result") && (*reply)["result"].contains("value"))
    co_return (*reply)["result"]["value"];
  co_return json(nullptr);
}

std::vector<ConsoleLine> console_lines(std::int32_t tab_id) {
  auto& state = automation();
  std::lock_guard lock(state.mutex);
  auto it = state.console.find(tab_id);
  if (it == state.console.end()) return {};
  return {it->second.begin(), it->second.end()};
}

std::size_t main_frame_navigations(std::int32_t tab_id) {
  auto& state = automation();
  std::lock_guard lock(state.mutex);
  auto it = state.navigations.find(tab_id);
  return it == state.navigations.end() ? 0 : it->second;
}

std::vector<std::int32_t> forgotten_tabs() {
  auto& state = automation();
  std::lock_guard lock(state.mutex);
  return state.forgotten_tabs;
}

std::vector<std::string> forgotten_sessions() {
  auto& state = automation();
  std::lock_guard lock(state.mutex);
  return state.forgotten_sessions;
}

}  // namespace nolm::headless
