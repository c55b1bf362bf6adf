/*
 * Prepares how a bot's chat begins and works out what to call the user. user_name_state settles
 * the name, and opening_messages or start_prompt turns it into text. open_bot_chat hands the agent
 * a note quoting the messages, then keeps them in memory until take_opening_messages fetches them
 * for the log; return_opening_messages puts back what was not written. The owed messages and the
 * greeted marks live in two tables, each under its own lock, and are lost when the process ends.
 */
#include "bots/chat_opening.h"

#include <map>
#include <mutex>
#include <set>

#include "account/account.h"
#include "base/unicode.h"
#include "bots/bot_guidance.h"
#include "bots/keyed_take.h"
#include "bots/session_notes.h"
#include "bots/text_lines.h"

namespace nolm::bots {

namespace {

// Counted in characters, not bytes; prefix_bytes converts it before the cut.
constexpr size_t kNameChars = 60;

// The two locks are never held together in this code, so they need no fixed order.
struct Openings {
  Guarded<std::map<std::string, std::vector<std::string>, std::less<>>> owed;
  Guarded<std::set<std::string, std::less<>>> greeted;
};

Openings& openings() {
  static auto* o = new Openings;
  return *o;
}

}  // namespace

// Only blank lines and lines of "#" marks are passed over. The first line with anything else
// decides: "# [Sam] {dev}" gives "Sam dev", while a line of just "[]" gives none even if a usable
// name follows below.
std::optional<std::string> first_line_name(std::string_view text) {
  while (!text.empty()) {
    std::string_view line = trim_white_space(take_line(text));
    while (!line.empty() && line.front() == '#') line.remove_prefix(1);
    line = trim_white_space(line);
    if (line.empty()) continue;
    std::string kept;
    for (char c : line) {
      // The dropped marks are all ASCII, so filtering byte by byte cannot split a UTF-8 character.
      if (std::string_view("\"<>[]`{}").find(c) == std::string_view::npos) kept += c;
    }
    // Trimmed once more because dropping marks or cutting at the limit can leave a blank at either
    // end.
    auto name = trim_white_space(std::string_view(kept).substr(0, prefix_bytes(kept, kNameChars)));
    if (name.empty()) return std::nullopt;
    return std::string(name);
  }
  return std::nullopt;
}

// The sources are tried in order and the first that yields a name wins. A missing or empty file
// just moves on to the next, and the account is asked only when neither file has a name. Names
// from the files count as known, whatever the account says.
asio::awaitable<UserName> user_name_state(Bot bot) {
  if (auto dir = co_await bots_dir()) {
    auto shared = co_await read_text_or_empty(*dir / ".user-name");
    if (auto name = first_line_name(shared)) co_return UserName{UserName::Kind::Known, *name};
  }
  auto own = co_await read_text_or_empty(fs::path(bot.path) / "USER.md");
  if (auto name = first_line_name(own)) co_return UserName{UserName::Kind::Known, *name};
  auto user = co_await account::signed_in_user();
  if (!user) co_return UserName{};
  co_return account_user_name(*user);
}

UserName account_user_name(const account::NolmUser& user) {
  std::string_view name = user.name;
  // Without an "@", find gives npos and substr keeps the whole name.
  name = name.substr(0, name.find('@'));
  auto cleaned = first_line_name(name);
  if (!cleaned) return UserName{};
  auto ascii_lower = [](std::string_view text) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  };
  // Compared after cleaning and in lower case, so the name "SamDev" with the login "samdev" is a
  // guess. The guess keeps the account's own spelling and is not cut to its first word.
  if (user.github_login && ascii_lower(*user.github_login) == ascii_lower(*cleaned)) {
    return UserName{UserName::Kind::Guess, *cleaned};
  }
  // first_line_name never returns blank text, so there is a first word to take: "Sam Example"
  // gives "Sam".
  auto words = split_white_space(*cleaned);
  return UserName{UserName::Kind::Known, std::string(words.front())};
}

std::string greeting_text(std::string_view bot_name, const std::optional<std::string>& user_name) {
  std::string hello = user_name ? "Hi " + *user_name + "!" : "Hi!";
  return hello + " I'm " + std::string(bot_name) +
         ", your new assistant for everything you build. I can start and keep track of work "
         "across your projects.";
}

// The welcome field serves only as a switch here; the greeting comes from greeting_text. A guessed
// name is left out of the greeting and appears only in the question.
std::vector<std::string> opening_messages(const Bot& bot, const UserName& user) {
  if (!bot.welcome) return {};
  const bool known = user.kind == UserName::Kind::Known;
  std::vector<std::string> out{
      greeting_text(bot.name, known ? std::optional(user.name) : std::nullopt)};
  if (user.kind == UserName::Kind::Guess) {
    out.push_back("Should I call you " + user.name + ", or something else?");
  } else if (!known) {
    out.push_back("What should I call you?");
  }
  return out;
}

asio::awaitable<void> open_bot_chat(std::string session_id, Bot bot) {
  auto user = co_await user_name_state(bot);
  auto messages = opening_messages(bot, user);
  if (messages.empty()) co_return;
  // Quotes each message with "> " and joins them with a bare ">" line, so two messages read as two
  // paragraphs of one quote.
  std::string quoted;
  for (const auto& message : messages) {
    if (!quoted.empty()) quoted += "\n>\n";
    quoted += "> " + message;
  }
  offer_handoff(session_id,
                "[Nolm: your chat opened on these messages of yours, which the user has "
                "read:\n\n" +
                    quoted + "\n\nThe user's first message follows.]\n\n");
  {
    // The messages are moved away here, so the quote above has to be built first. An entry still
    // owed for this session is replaced, not added to.
    std::lock_guard guard(openings().owed.lock);
    openings().owed.list.insert_or_assign(session_id, std::move(messages));
  }
  // Greeted once its messages are there to be taken.
  std::lock_guard guard(openings().greeted.lock);
  openings().greeted.list.insert(std::move(session_id));
}

// Taking empties the entry, so a second call gets an empty list unless messages were returned in
// between.
std::vector<std::string> take_opening_messages(std::string_view session_id) {
  std::lock_guard guard(openings().owed.lock);
  return take_entry(openings().owed.list, session_id).value_or(std::vector<std::string>());
}

void return_opening_messages(std::string_view session_id, std::vector<std::string> messages) {
  if (messages.empty()) return;
  std::lock_guard guard(openings().owed.lock);
  // Creates the entry again if the take removed it. Inserting in front keeps the order: with "c"
  // owed, returning "a" and "b" leaves "a", "b", "c".
  auto& owed = openings().owed.list[std::string(session_id)];
  owed.insert(owed.begin(), std::make_move_iterator(messages.begin()),
              std::make_move_iterator(messages.end()));
}

// The mark stays after the messages are taken, so this does not tell whether any are still owed.
bool chat_greeted(std::string_view session_id) {
  std::lock_guard guard(openings().greeted.lock);
  return openings().greeted.list.contains(session_id);
}

// For a guessed or unknown name the prompt promises the agent that Nolm will ask about it, so the
// caller has to post name_question after the agent's greeting; otherwise nobody asks.
StartPrompt start_prompt(const Bot& bot, const UserName& user, std::string_view projects) {
  static constexpr std::string_view kPrompt =
      "[Nolm: you were just created as \"{name}\". Nobody has written to you yet; open the "
      "conversation.]\n\n{greet}, introduce yourself as {name}, and take one guess at what you "
      "are for from your name, then ask what they want from you. Their projects are {projects}; "
      "name one only where your name points at it.{unnamed}\n\nTwo or three short sentences, "
      "plain prose. Do not list tools, CLIs or accounts: the user set you up, so those work. "
      "Mention a service only where your job plainly needs one you cannot reach, saying what is "
      "missing and how to connect it. Start no work, and don't mention this message.";
  // Stands for both a guessed and an unknown name; only a known one replaces it.
  std::string greet = "Greet the user without a name";
  std::string unnamed;
  std::optional<std::string> question;
  switch (user.kind) {
    case UserName::Kind::Known:
      greet = "Greet the user as " + user.name;
      break;
    case UserName::Kind::Guess:
      unnamed = " Their account is named " + user.name +
                ", which may not be what they go by, so don't call them that yet: Nolm asks "
                "whether to in a message of its own right after yours, so don't ask that either.";
      // Worded as in opening_messages; a change to one question belongs in both places.
      question = "Should I call you " + user.name + ", or something else?";
      break;
    case UserName::Kind::Unknown:
      unnamed =
          " Never guess their name, from git or anywhere: Nolm asks what to call them in a "
          "message of its own right after yours, so don't ask that either.";
      question = "What should I call you?";
      break;
  }
  // The fill drops trailing white space; the prompt ends with one line break.
  std::string prompt = fill_template(kPrompt, {{"name", bot.name},
                                               {"greet", std::move(greet)},
                                               {"projects", std::string(projects)},
                                               {"unnamed", std::move(unnamed)}}) +
                       "\n";
  return StartPrompt{std::move(prompt), std::move(question)};
}

// Pending notes given to offer_handoff are not cleared here.
void forget_chat_openings_for_tests() {
  {
    std::lock_guard guard(openings().owed.lock);
    openings().owed.list.clear();
  }
  std::lock_guard guard(openings().greeted.lock);
  openings().greeted.list.clear();
}

}  // namespace nolm::bots
