#pragma once
// Questions put to bots of other machines, and the records the asks pass
// back. The asking side keeps one `Asked` entry per open question in
// "remote-asks.json" (a list, pretty form); the answering side keeps its
// `Question`s in "bot-answers.json". A secret a remote task asks for is a
// `RemoteSecretAsk`.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "json/codec.h"

namespace nolm::remote {

// The answer a bot gave to one question.
struct Answer {
  std::string session_id;
  std::string title;
  std::string bot_id;
  std::string text;
  friend bool operator==(const Answer&, const Answer&) = default;
};
NOLM_JSON_RECORD(Answer, "Answer", field("sessionId", &Answer::session_id),
                 field("title", &Answer::title), field("botId", &Answer::bot_id),
                 field("text", &Answer::text))

struct Question {
  std::string id;
  std::string bot_id;
  std::string asker;
  std::optional<std::string> machine;  // written null when none
  uint64_t at = 0;
  std::optional<Answer> answer;
  friend bool operator==(const Question&, const Question&) = default;
};
NOLM_JSON_RECORD(Question, "Question", field("id", &Question::id),
                 field("botId", &Question::bot_id), field("asker", &Question::asker),
                 field("machine", &Question::machine), field("at", &Question::at),
                 field("answer", &Question::answer, kOmitNone))

// Where an open question stands on the asking side.
enum class AskState : uint8_t { Waiting, Delivered, Undelivered };
NOLM_JSON_ENUM(AskState, "AskState", {"waiting", AskState::Waiting},
               {"delivered", AskState::Delivered}, {"undelivered", AskState::Undelivered})

// One question this machine asked of a bot on another machine.
struct Asked {
  std::string id;                     // the ask id, the same on the answering machine
  std::string machine;                // the answering machine's id in "servers.json"
  std::string machine_name;           // its name, for notices
  std::string bot;                    // the bot asked, as the asker named it
  std::string session_id;             // the asking session here
  std::optional<std::string> bot_id;  // the asking bot, whose newest chat gets the answer
  AskState state = AskState::Waiting;
  friend bool operator==(const Asked&, const Asked&) = default;
};
NOLM_JSON_RECORD(Asked, "Asked", field("id", &Asked::id), field("machine", &Asked::machine),
                 field("machineName", &Asked::machine_name), field("bot", &Asked::bot),
                 field("sessionId", &Asked::session_id), field("botId", &Asked::bot_id, kOmitNone),
                 field("state", &Asked::state, kDefault))

// A secret that a task on this machine asks its parent's user for.
struct RemoteSecretAsk {
  std::string request_id;
  std::string session_id;
  std::string child;
  std::string title;
  std::string name;  // the secret asked for
  std::optional<std::string> label;
  std::string reason;
  std::optional<std::string> url;
  friend bool operator==(const RemoteSecretAsk&, const RemoteSecretAsk&) = default;
};
NOLM_JSON_RECORD(RemoteSecretAsk, "RemoteSecretAsk",
                 field("requestId", &RemoteSecretAsk::request_id),
                 field("sessionId", &RemoteSecretAsk::session_id),
                 field("child", &RemoteSecretAsk::child), field("title", &RemoteSecretAsk::title),
                 field("name", &RemoteSecretAsk::name),
                 field("label", &RemoteSecretAsk::label, kOmitNone),
                 field("reason", &RemoteSecretAsk::reason),
                 field("url", &RemoteSecretAsk::url, kOmitNone))

// The answer of "bot_answers": [ask id, answer] for the answered asks, and
// the asks the answering machine no longer knows.
struct Collected {
  std::vector<std::pair<std::string, Answer>> answers;
  std::vector<std::string> gone;
  friend bool operator==(const Collected&, const Collected&) = default;
};
NOLM_JSON_RECORD(Collected, "Collected", field("answers", &Collected::answers),
                 field("gone", &Collected::gone))

namespace fs = std::filesystem;
namespace asio = boost::asio;

asio::awaitable<Result<fs::path>> remote_asks_path();

// A missing or blank file is an empty list; one that does not parse is a
// failure (the loop reads that as nothing to do).
asio::awaitable<Result<std::vector<Asked>>> load_remote_asks();

// The list written whole, pretty with a two-space indent, in place of the
// file by an atomic rename. Callers other than the update hold the lock.
asio::awaitable<Result<>> save_remote_asks(const std::vector<Asked>& asks);

// Under the remote-asks lock: reads the list, applies `change` and writes
// the list back. A file that does not parse fails the update and is never
// written over, so no question is lost to a bad read.
using AsksChange = std::function<void(std::vector<Asked>&)>;
asio::awaitable<Result<>> update_remote_asks(AsksChange change);

// Appends a new question, state waiting.
asio::awaitable<Result<>> record_remote_ask(Asked ask);

// The first ask with the id in state `from` moves to `to`; whether one did.
// A failure to save is logged and counts as false.
asio::awaitable<bool> set_ask_state(std::string id, AskState from, AskState to);

// Removes the delivered asks acknowledged and the undelivered ones reported;
// waiting asks are never removed here. Nothing is touched for two empty lists.
asio::awaitable<void> forget_asks(std::vector<std::string> acked,
                                  std::vector<std::string> reported);

}  // namespace nolm::remote
