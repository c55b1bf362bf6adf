/*
 * Builds the sender record from the index entry of the sending session. The routine check comes
 * before the bot lookup, because a routine's run can sit in a bot's folder and must not get that
 * bot's id, which the bot guard acts on.
 */
#include "orchestration/message_sender.h"

#include "bots/bot_list.h"
#include "store/session_queries.h"

namespace nolm::orchestration {

boost::asio::awaitable<std::optional<records::MessageSender>> build_message_sender(
    std::optional<std::string> session_id) {
  if (!session_id) co_return std::nullopt;
  auto entry = co_await store::find_session(*session_id);
  if (!entry || !*entry) co_return std::nullopt;
  const records::SessionIndexItem& session = **entry;
  records::MessageSender sender;
  sender.session_id = session.session_id;
  if (session.routine_run) {
    sender.title = session.title;
    sender.routine = true;
    co_return sender;
  }
  auto bot = co_await bots::bot_for_path(session.cwd);
  if (bot) {
    sender.title = bot->name;
    sender.bot_id = bot->id;
  } else {
    sender.title = session.title;
  }
  co_return sender;
}

}  // namespace nolm::orchestration
