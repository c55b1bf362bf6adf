// A session's Chromium as the other pieces reach it: its DevTools calls and
// the table of the running ones, with the look-ups tests make of them.

#include <future>

#include <nlohmann/json.hpp>

#include "embedded_browser/chromium_sessions.h"
#include "embedded_browser/chromium_sessions_internal.h"
#include "embedded_browser/registry.h"
#include "headless/cdp.h"

namespace nolm::embedded_browser {

namespace chromium_detail {

// Ids start at kFirstCdpId so that route can tell the replies to these calls from those to
// automation's calls, whose ids are lower.
SessionChromium::SessionChromium()
    : queue(std::make_shared<headless::OutgoingQueue>()), next_id(headless::kFirstCdpId) {}

void SessionChromium::send_raw(const json& message) {
  if (auto framed = headless::frame_message(message)) queue->push(std::move(*framed));
}

void SessionChromium::call(std::string method, json params, std::optional<std::string> cdp_session,
                           Callback done) {
  const std::int32_t id = next_id.fetch_add(1);
  json message = {{"id", id}, {"method", std::move(method)}, {"params", std::move(params)}};
  if (cdp_session) message["sessionId"] = *cdp_session;
  if (done) {
    std::lock_guard guard(lock);
    // Stored before the message is sent, since the reply may arrive at once on another thread.
    // Without a callback nothing is stored, and route ignores the reply.
    callbacks.emplace(id, std::move(done));
  }
  send_raw(message);
}

// Gives nullopt when the time runs out, and a Result when Chromium answered, be it with an error.
// It blocks, so it must not run on the thread that calls route: the reply could not be delivered
// while it waits.
std::optional<Result<json>> SessionChromium::call_and_wait(std::string method, json params,
                                                           std::optional<std::string> cdp_session,
                                                           std::chrono::milliseconds limit) {
  // Shared with the callback, so a reply that comes after the wait was given up still has a
  // promise to fill.
  auto reply = std::make_shared<std::promise<Result<json>>>();
  auto answer = reply->get_future();
  call(std::move(method), std::move(params), std::move(cdp_session),
       [reply](Result<json> r) { reply->set_value(std::move(r)); });
  if (answer.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return answer.get();
}

std::optional<TabLink> SessionChromium::link_of_tab(std::int32_t tab) {
  std::lock_guard guard(lock);
  // The links are keyed by DevTools session, so a tab is found by walking them; the caller gets a
  // copy it can read without the lock.
  for (const auto& [id, link] : links)
    if (link.tab == tab) return link;
  return std::nullopt;
}

Sessions& sessions() {
  static auto* s = new Sessions();
  return *s;
}

std::shared_ptr<SessionChromium> session_of(std::string_view session_id) {
  auto& s = sessions();
  std::lock_guard guard(s.lock);
  auto it = s.running.find(session_id);
  // A Chromium marked gone may still be in the table but counts as not running.
  if (it == s.running.end() || it->second->gone) return nullptr;
  return it->second;
}

std::shared_ptr<SessionChromium> session_of_tab(std::int32_t tab) {
  auto session = registry().browser_session_for(tab);
  return session ? session_of(*session) : nullptr;
}

}  // namespace chromium_detail

int nolm_world_context(std::int32_t tab) {
  auto chromium = chromium_detail::session_of_tab(tab);
  if (!chromium) return 0;
  auto link = chromium->link_of_tab(tab);
  // 0 stands for no context: none was made yet, or the last one was destroyed.
  return link ? link->nolm_main_context : 0;
}

bool session_chromium_running(std::string_view session_id) {
  return chromium_detail::session_of(session_id) != nullptr;
}

int session_chromium_pid(std::string_view session_id) {
  auto chromium = chromium_detail::session_of(session_id);
  return chromium ? chromium->pid : 0;
}

}  // namespace nolm::embedded_browser
