/*
 * Checks the session itself first, which needs no store or bot lookup, and only then the chat that
 * reaches its bot. An unknown session, a failed session lookup or a session of no bot gives false.
 */
#include "push/shown_chats.h"

#include "analytics/viewing.h"
#include "bots/bot_sessions.h"
#include "store/session_queries.h"

namespace nolm::push {

boost::asio::awaitable<bool> session_viewed_elsewhere(std::string session_id,
                                                      std::uint64_t connection) {
  if (analytics::chat_shown_elsewhere(session_id, true, connection)) co_return true;
  auto found = co_await store::find_session(session_id);
  if (!found || !*found) co_return false;
  auto chat = co_await bots::bot_for_session_id(session_id);
  if (!chat) co_return false;
  auto reached = co_await bots::bot_chat_for(std::move(*chat));
  co_return analytics::chat_shown_elsewhere(reached.session_id, true, connection);
}

}  // namespace nolm::push
