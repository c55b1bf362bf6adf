#include "orchestration/browser_request.h"

#include <algorithm>
#include <array>
#include <atomic>

#include <nlohmann/json.hpp>

#include "cef/automation.h"
#include "headless/automation.h"
#include "json/value.h"
#include "server/app_link/app_link.h"

namespace nolm::orchestration {
namespace {

std::atomic<uint64_t> next_call{0};

protocol::Response answer_error(std::string message) {
  return protocol::response::Error{std::move(message)};
}

asio::awaitable<protocol::Response> on_headless(std::string session_id,
                                                browser::BrowserAction action) {
  auto mark = headless::driving().mark(session_id);
  const std::string name = browser_action_name(action);
  const bool interaction = is_interaction_action(name);
  const bool tabs = is_tab_action(name);
  auto tab = headless::session_tab(session_id, name == "open");
  if (tab && !tabs) {
    auto open = headless::check_tab_open(*tab);
    if (!open) co_return answer_error(open.error());
  }
  headless::CallScope scope{next_call.fetch_add(1) + 1, std::move(action), tab, name, interaction};
  auto done = co_await headless::run_browser_action(std::move(session_id), std::move(scope));
  if (!done) co_return answer_error(done.error());
  protocol::response::Browser browser;
  browser.output = std::move(done->output);
  auto data = nlohmann::json::parse(done->data_json, nullptr, false);
  if (!data.is_discarded()) browser.data = json::Value::from_json(data);
  co_return browser;
}

asio::awaitable<protocol::Response> on_embedded(std::string session_id) {
  auto mark = cef::driving().mark(std::move(session_id));
  auto done = co_await cef::run_embedded_action();
  if (!done) co_return answer_error(done.error());
  co_return answer_error(cef::kNoEmbeddedBrowser);
}

}  // namespace

std::string browser_action_name(const browser::BrowserAction& action) {
  auto value = nlohmann::json::parse(json::to_string(action), nullptr, false);
  if (!value.is_object()) return {};
  auto tag = value.find("action");
  return tag != value.end() && tag->is_string() ? tag->get<std::string>() : std::string();
}

bool is_interaction_action(std::string_view name) {
  static constexpr std::array<std::string_view, 8> kInteraction = {
      "click", "dbl_click", "hover", "type", "fill", "press", "check", "uncheck"};
  return std::find(kInteraction.begin(), kInteraction.end(), name) != kInteraction.end();
}

bool is_tab_action(std::string_view name) {
  static constexpr std::array<std::string_view, 5> kTabs = {"close", "tabs", "tab_new",
                                                            "tab_switch", "tab_close"};
  return std::find(kTabs.begin(), kTabs.end(), name) != kTabs.end();
}

asio::awaitable<protocol::Response> browser_request(std::string session_id,
                                                    browser::BrowserAction action) {
  // Chosen afresh for every request, by the process mode alone.
  if (server::is_headless_server()) {
    co_return co_await on_headless(std::move(session_id), std::move(action));
  }
  co_return co_await on_embedded(std::move(session_id));
}

asio::awaitable<protocol::Response> handle_browser(RequestContext&, const protocol::Browser& req) {
  co_return co_await browser_request(req.session_id, req.action);
}

}  // namespace nolm::orchestration
