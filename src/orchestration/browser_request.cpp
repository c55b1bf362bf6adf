/*
 * Runs a browser action for a session and offers the tests that go around it. browser_request
 * picks the backend, awaits the action and lets answer_of turn the outcome into a response. The
 * two refuse functions return a text when the request must stop and nullopt when it may go on.
 * browser_request calls neither of them, so its caller has to ask them first.
 */
#include "orchestration/browser_request.h"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "app_link/app_link.h"
#include "embedded_browser/automation.h"
#include "headless/automation.h"
#include "json/value.h"
#include "store/session_queries.h"

namespace nolm::orchestration {
namespace {

protocol::Response answer_of(Result<browser::automation::BrowserAnswer> done) {
  if (!done) return protocol::response::Error{std::move(done.error())};
  protocol::response::Browser browser;
  browser.output = std::move(done->output);
  browser.data = json::Value::from_json(done->data);
  return browser;
}

}  // namespace

std::string browser_action_name(const browser::BrowserAction& action) {
  // Parsing runs with exceptions off: text that does not parse gives a discarded value, which is
  // no object and so yields an empty name. An action written as {"action":"tab_new"} yields
  // "tab_new".
  auto value = nlohmann::json::parse(json::to_string(action), nullptr, false);
  if (!value.is_object()) return {};
  auto tag = value.find("action");
  return tag != value.end() && tag->is_string() ? tag->get<std::string>() : std::string();
}

bool is_interaction_action(std::string_view name) {
  // The match is exact, so "type" is found and "Type" is not. The empty name from
  // browser_action_name is in neither this list nor the tab list.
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
  auto& automation =
      app_link::uses_headless_browser() ? headless::automation() : embedded_browser::automation();
  co_return answer_of(co_await automation.drive_browser(std::move(session_id), std::move(action)));
}

std::optional<std::string> refuse_other_browser(const RequestContext& ctx,
                                                std::string_view session_id) {
  // The strictest flag refuses even when the session ids match. Without it, a caller in session
  // "a" asking for "b" is refused, and a caller with no session id passes for any session.
  if (ctx.caller.strictest || (ctx.caller.session_id && *ctx.caller.session_id != session_id))
    return std::string("a session can drive only its own browser");
  return std::nullopt;
}

asio::awaitable<std::optional<std::string>> refuse_unknown_session(std::string session_id) {
  auto found = co_await store::find_session(session_id);
  // A failed lookup also refuses, with its own error text; only a lookup that succeeds and finds a
  // session lets the request through.
  if (!found) co_return found.error();
  if (!*found) co_return "no session " + session_id;
  co_return std::nullopt;
}

}  // namespace nolm::orchestration
