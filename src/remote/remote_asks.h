#pragma once
// Questions put to bots of other machines and the records the asks pass
// back: "remote-asks.json" keeps the asks this machine sent under
// "questions" (pretty form); a secret a remote task asks for is a `BotAsk`.
// Records only; delivering and collecting come with the remote asks.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

// "remote-asks.json"; keys this version does not know are kept.
struct RemoteAsks {
  std::vector<Question> questions;
  nlohmann::json extra;
};
NOLM_JSON_RECORD_DESC(RemoteAsks,
                      record<RemoteAsks>("RemoteAsks",
                                         field("questions", &RemoteAsks::questions, kDefault))
                          .keep_unknown(&RemoteAsks::extra))

// A secret that a task on this machine asks its parent's user for.
struct BotAsk {
  std::string request_id;
  std::string session_id;
  std::string child;
  std::string title;
  std::string name;  // the secret asked for
  std::optional<std::string> label;
  std::string reason;
  std::optional<std::string> url;
  friend bool operator==(const BotAsk&, const BotAsk&) = default;
};
NOLM_JSON_RECORD(BotAsk, "BotAsk", field("requestId", &BotAsk::request_id),
                 field("sessionId", &BotAsk::session_id), field("child", &BotAsk::child),
                 field("title", &BotAsk::title), field("name", &BotAsk::name),
                 field("label", &BotAsk::label, kOmitNone), field("reason", &BotAsk::reason),
                 field("url", &BotAsk::url, kOmitNone))

// The answer of "bot_answers": the asks the other side no longer knows and
// the answered ones.
struct Collected {
  std::vector<std::string> gone;
  std::vector<Question> answers;
  friend bool operator==(const Collected&, const Collected&) = default;
};
NOLM_JSON_RECORD(Collected, "Collected", field("gone", &Collected::gone),
                 field("answers", &Collected::answers))

}  // namespace nolm::remote
