/*
 * Decides from the stored session where a push leads. The cases are tried in order: a session in a
 * bot's folder, a session tied to a bot by its id, then a plain one. The first match answers.
 */
#include "push/push_target.h"

#include "bots/bot_list.h"
#include "bots/bot_lookups.h"
#include "bots/bot_sessions.h"
#include "bots/chat_followups.h"
#include "store/session_queries.h"

namespace nolm::push {

asio::awaitable<std::vector<std::string>> bot_chat_ids(std::string folder) {
  std::vector<std::string> ids;
  auto chats = co_await bots::bot_chats(std::move(folder));
  if (!chats) co_return ids;
  for (const auto& chat : *chats) ids.push_back(chat.session_id);
  co_return ids;
}

asio::awaitable<std::optional<PushTarget>> push_target(std::string session_id, std::string kind) {
  auto found = co_await store::find_session(session_id);
  if (!found || !*found) co_return std::nullopt;
  const records::SessionIndexItem session = std::move(**found);

  if (auto bot = co_await bots::bot_for_path(session.cwd)) {
    // shape and hue stay present as null when the bot has no avatar, so the object has the same
    // keys either way.
    nlohmann::json face = {{"id", bot->id}, {"shape", nullptr}, {"hue", nullptr}};
    if (bot->avatar) {
      face["shape"] = bot->avatar->shape;
      face["hue"] = bot->avatar->hue;
    }
    auto chats = co_await bot_chat_ids(session.cwd);
    co_return PushTarget{.title = bot->name,
                         .open = std::nullopt,
                         .related_chats = std::move(chats),
                         .bot = std::move(face)};
  }
  // Placed after the folder check, so a hidden session in a bot's folder still reports its
  // finished turn.
  if (session.hidden && kind == "done") co_return std::nullopt;
  if (auto chat = co_await bots::bot_for_session_id(session.session_id)) {
    // Copied out first, because chat is moved into the next call and its cwd is needed after that.
    std::string folder = chat->cwd;
    auto reached = co_await bots::bot_chat_for(std::move(*chat));
    auto chats = co_await bot_chat_ids(std::move(folder));
    co_return PushTarget{.title = session.title,
                         .open = reached.session_id,
                         .related_chats = std::move(chats),
                         .bot = std::nullopt};
  }
  if (session.hidden) {
    const bool of_a_task = co_await bots::task_bot(session);
    if (!of_a_task) co_return std::nullopt;
  }
  co_return PushTarget{.title = session.title};
}

}  // namespace nolm::push
