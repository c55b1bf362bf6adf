#pragma once
// The messages a bot's chat opens with, which the user reads before the
// agent has said anything, and the note that tells the agent of them.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "bots/bot_list.h"

namespace nolm::account {
struct NolmUser;
}

namespace nolm::bots {

// What the bots know of the user's name. A guess (the signed-in account's
// login) comes with the account; until then a name is known or unknown.
struct UserName {
  enum class Kind { Known, Guess, Unknown } kind = Kind::Unknown;
  std::string name;
};

// The first line with text, "#" marks and blanks trimmed, without
// " < > [ ] ` { }", cut to 60 characters; none when nothing is left.
std::optional<std::string> first_line_name(std::string_view text);

// From the signed-in account's name, up to an "@", cleaned as above: a guess
// when it is the account's GitHub login (ASCII case ignored), else known by
// its first word; unknown when nothing is left.
UserName account_user_name(const account::NolmUser& user);

// ".user-name" in the bots folder, else the bot folder's USER.md, else the
// signed-in account.
asio::awaitable<UserName> user_name_state(Bot bot);

std::string greeting_text(std::string_view bot_name, const std::optional<std::string>& user_name);
// None for a bot without a welcome text; else the greeting and, unless the
// name is known, the question what to call the user.
std::vector<std::string> opening_messages(const Bot& bot, const UserName& user);

// Stores the opening note as the session's pending note (an earlier note
// wins), owes the messages to the chat's log and marks the chat greeted.
// A bot without opening messages records nothing.
asio::awaitable<void> open_bot_chat(std::string session_id, Bot bot);

// The opening messages the chat still owes its log, removed.
std::vector<std::string> take_opening_messages(std::string_view session_id);
// Messages the log did not take go back in front of what is still owed.
void return_opening_messages(std::string_view session_id, std::vector<std::string> messages);
// Whether the chat got its opening note in this run.
bool chat_greeted(std::string_view session_id);

// What a new bot's first chat opens with: the prompt that asks the agent to
// greet the user, and the question about the user's name that Nolm posts
// after the agent's greeting (none when the name is known).
struct StartPrompt {
  std::string prompt;
  std::optional<std::string> name_question;
};
// `projects` is the last component of each project's folder, joined by ", ".
StartPrompt start_prompt(const Bot& bot, const UserName& user, std::string_view projects);

void forget_chat_openings_for_tests();

}  // namespace nolm::bots
