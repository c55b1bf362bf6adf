#pragma once
// An agent's browser action on its own session's browser: the backend the
// process mode chooses (the headless Chromium in the headless server, the
// embedded one in the desktop app), the driving mark while it runs, the
// session's tab, and the action's answer.

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "browser/browser_action.h"
#include "orchestration/request_context.h"
#include "protocol/request.h"
#include "protocol/response.h"

namespace nolm::orchestration {

namespace asio = boost::asio;

// The snake_case tag under "action" in the action's JSON form.
std::string browser_action_name(const browser::BrowserAction& action);
// click, dbl_click, hover, type, fill, press, check and uncheck.
bool is_interaction_action(std::string_view name);
// close, tabs, tab_new, tab_switch and tab_close.
bool is_tab_action(std::string_view name);

// `Browser` with the action's output and data, or `Error`; nothing else.
asio::awaitable<protocol::Response> browser_request(std::string session_id,
                                                    browser::BrowserAction action);

// An id that names no session here gets no browser, which nothing would
// ever close: "no session {id}".
asio::awaitable<std::optional<std::string>> refuse_unknown_session(std::string session_id);

// An agent drives only its own session's browser: a caller proven to be
// inside a session naming another, or one held at the strictest mode, is
// refused; a client outside every session names the session it drives.
std::optional<std::string> refuse_other_browser(const RequestContext& ctx,
                                                std::string_view session_id);

}  // namespace nolm::orchestration
