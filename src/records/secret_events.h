#pragma once
// Secret request cards and how they were closed. No key holds a secret's
// value: the value reaches the agent through a file outside the log.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/codec.h"

namespace nolm::records {

// Any unlisted string reads as Other, which is written as "other".
enum class SecretOutcome : uint8_t { Saved, Declined, Replaced, Used, Withdrawn, Other };
NOLM_JSON_ENUM(SecretOutcome, "SecretOutcome", {"saved", SecretOutcome::Saved},
               {"declined", SecretOutcome::Declined}, {"replaced", SecretOutcome::Replaced},
               {"used", SecretOutcome::Used}, {"withdrawn", SecretOutcome::Withdrawn},
               {"other", SecretOutcome::Other})
inline bool nolm_json_enum_alias(const SecretOutcome*, std::string_view, SecretOutcome& out) {
  out = SecretOutcome::Other;
  return true;
}
constexpr bool nolm_json_enum_empty_map(const SecretOutcome*) { return true; }

// The task on another machine for which a card asks.
struct SecretTask {
  std::string session_id;
  std::string title;
  std::string machine;
  std::string machine_id;
  std::string request_id;  // the request's id on the asking machine

  friend bool operator==(const SecretTask&, const SecretTask&) = default;
};
NOLM_JSON_RECORD(SecretTask, "SecretTask", field("sessionId", &SecretTask::session_id),
                 field("title", &SecretTask::title), field("machine", &SecretTask::machine),
                 field("machineId", &SecretTask::machine_id),
                 field("requestId", &SecretTask::request_id))

struct SecretRequested {
  std::string request_id;
  std::string name;
  std::optional<std::string> label;
  std::string reason;
  std::optional<std::string> url;  // where the user makes or finds the secret
  bool saved = false;
  std::vector<std::string> saved_names;
  std::optional<std::string> closest;
  bool bot = false;  // passed on to the chat of the session's bot
  std::optional<SecretTask> task;

  friend bool operator==(const SecretRequested&, const SecretRequested&) = default;
};
NOLM_JSON_RECORD(SecretRequested, "SecretRequested",
                 field("requestId", &SecretRequested::request_id),
                 field("name", &SecretRequested::name),
                 field("label", &SecretRequested::label, kOmitNone),
                 field("reason", &SecretRequested::reason),
                 field("url", &SecretRequested::url, kDefault | kOmitNone),
                 field("saved", &SecretRequested::saved, kDefault | kOmitFalse),
                 field("savedNames", &SecretRequested::saved_names, kDefault | kOmitEmpty),
                 field("closest", &SecretRequested::closest, kDefault | kOmitNone),
                 field("bot", &SecretRequested::bot, kDefault | kOmitFalse),
                 field("task", &SecretRequested::task, kDefault | kOmitNone))

struct SecretAnswered {
  std::string request_id;
  std::string name;
  SecretOutcome outcome = SecretOutcome::Other;
  bool kept = false;
  bool always = false;
  bool auto_answered = false;  // "auto": answered at once under a standing grant
  std::optional<SecretTask> task;
  std::optional<std::string> from;  // the saved name handed over in its place

  friend bool operator==(const SecretAnswered&, const SecretAnswered&) = default;
};
NOLM_JSON_RECORD(SecretAnswered, "SecretAnswered", field("requestId", &SecretAnswered::request_id),
                 field("name", &SecretAnswered::name), field("outcome", &SecretAnswered::outcome),
                 field("kept", &SecretAnswered::kept, kDefault | kOmitFalse),
                 field("always", &SecretAnswered::always, kDefault | kOmitFalse),
                 field("auto", &SecretAnswered::auto_answered, kDefault | kOmitFalse),
                 field("task", &SecretAnswered::task, kDefault | kOmitNone),
                 field("from", &SecretAnswered::from, kDefault | kOmitNone))

}  // namespace nolm::records
