/*
 * Defines plain value records for the points where an agent stops for the user, each paired with a
 * field list that fixes its JSON keys. A request carries its offered options, and a decision names
 * the request and the tool use again, with the behavior and label that resulted. Questions follow
 * the same id scheme but hold their own options. A denial record has no request id, so it can be
 * tied only to a tool use. The records check nothing across fields.
 */
#pragma once
// The moments an agent waits on the user: permission requests with their
// offered answers, questions, and how requests were decided or refused.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/codec.h"

namespace nolm::records {

enum class PermissionOptionKind : uint8_t { Once, AlwaysRule, AlwaysDirectory, SwitchMode, Deny };
// These strings are the stored form, so an enumerator can be renamed freely but a string cannot.
// Accepting a further spelling takes a nolm_json_enum_alias overload, as SessionStatus has for
// "error".
NOLM_JSON_ENUM(PermissionOptionKind, "PermissionOptionKind", {"once", PermissionOptionKind::Once},
               {"always_rule", PermissionOptionKind::AlwaysRule},
               {"always_directory", PermissionOptionKind::AlwaysDirectory},
               {"switch_mode", PermissionOptionKind::SwitchMode},
               {"deny", PermissionOptionKind::Deny})
constexpr bool nolm_json_enum_empty_map(const PermissionOptionKind*) { return true; }

enum class PermissionBehavior : uint8_t { Allow, Deny };
NOLM_JSON_ENUM(PermissionBehavior, "PermissionBehavior", {"allow", PermissionBehavior::Allow},
               {"deny", PermissionBehavior::Deny})
constexpr bool nolm_json_enum_empty_map(const PermissionBehavior*) { return true; }

// One answer offered with a permission request.
struct PermissionOption {
  std::string id;
  std::string label;
  // Kind and behavior are stored separately and neither is derived from the other, so code that
  // builds an option has to set both: an option of kind Deny left otherwise untouched still says
  // Allow.
  PermissionOptionKind kind = PermissionOptionKind::Once;
  PermissionBehavior behavior = PermissionBehavior::Allow;

  friend bool operator==(const PermissionOption&, const PermissionOption&) = default;
};
NOLM_JSON_RECORD(PermissionOption, "PermissionOption", field("id", &PermissionOption::id),
                 field("label", &PermissionOption::label), field("kind", &PermissionOption::kind),
                 field("behavior", &PermissionOption::behavior))

struct QuestionOption {
  // Unlike a permission option, this has no id, so the label is what tells one choice from another
  // within a question.
  std::string label;
  std::optional<std::string> description;
  std::optional<std::string> preview;

  friend bool operator==(const QuestionOption&, const QuestionOption&) = default;
};
NOLM_JSON_RECORD(QuestionOption, "QuestionOption", field("label", &QuestionOption::label),
                 field("description", &QuestionOption::description),
                 field("preview", &QuestionOption::preview))

struct Question {
  std::string question;
  std::optional<std::string> header;
  bool multi_select = false;
  std::vector<QuestionOption> options;
  bool free_text = false;  // an answer in the user's own words is accepted

  friend bool operator==(const Question&, const Question&) = default;
};
// Neither flag has kDefault, so "multiSelect" and "freeText" must be present when a question is
// read; the false initializers serve only records built in code.
NOLM_JSON_RECORD(Question, "Question", field("question", &Question::question),
                 field("header", &Question::header), field("multiSelect", &Question::multi_select),
                 field("options", &Question::options), field("freeText", &Question::free_text))

struct PermissionRequested {
  std::string request_id;
  std::string tool_use_id;
  std::string tool_name;
  std::optional<std::string> display_name;
  std::optional<std::string> title;
  std::optional<std::string> description;
  nlohmann::json input;  // as the agent gave it; null is a value here
  std::optional<std::string> blocked_path;
  std::optional<std::string> decision_reason;
  std::optional<std::string> decision_reason_type;
  std::optional<std::string> agent_id;  // the asking subagent
  std::vector<PermissionOption> options;

  // Equality includes the input by JSON value: the key order of objects does not matter, and the
  // number 1 equals 1.0.
  friend bool operator==(const PermissionRequested&, const PermissionRequested&) = default;
};
NOLM_JSON_RECORD(PermissionRequested, "PermissionRequested",
                 field("requestId", &PermissionRequested::request_id),
                 field("toolUseId", &PermissionRequested::tool_use_id),
                 field("toolName", &PermissionRequested::tool_name),
                 field("displayName", &PermissionRequested::display_name),
                 field("title", &PermissionRequested::title),
                 field("description", &PermissionRequested::description),
                 field("input", &PermissionRequested::input),
                 field("blockedPath", &PermissionRequested::blocked_path),
                 field("decisionReason", &PermissionRequested::decision_reason),
                 field("decisionReasonType", &PermissionRequested::decision_reason_type),
                 field("agentId", &PermissionRequested::agent_id),
                 field("options", &PermissionRequested::options))

struct QuestionsAsked {
  std::string request_id;
  std::string tool_use_id;
  // All entries share the one request id above. A question has no id of its own, so it is known by
  // its text or its position here.
  std::vector<Question> questions;

  friend bool operator==(const QuestionsAsked&, const QuestionsAsked&) = default;
};
NOLM_JSON_RECORD(QuestionsAsked, "QuestionsAsked", field("requestId", &QuestionsAsked::request_id),
                 field("toolUseId", &QuestionsAsked::tool_use_id),
                 field("questions", &QuestionsAsked::questions))

struct PermissionDecided {
  std::string request_id;
  std::string tool_use_id;
  // Starts as Deny, the reverse of PermissionOption, so a decision whose behavior was never set
  // does not read as an approval.
  PermissionBehavior behavior = PermissionBehavior::Deny;
  std::string label;       // the chosen option's, or a word for how the request ended
  bool automatic = false;  // closed by the system, not by a choice

  friend bool operator==(const PermissionDecided&, const PermissionDecided&) = default;
};
// Only "automatic" may be missing, and then reads as false. The chosen option's id and kind are
// not recorded: if two options share a label and a behavior, this record cannot tell which was
// picked.
NOLM_JSON_RECORD(PermissionDecided, "PermissionDecided",
                 field("requestId", &PermissionDecided::request_id),
                 field("toolUseId", &PermissionDecided::tool_use_id),
                 field("behavior", &PermissionDecided::behavior),
                 field("label", &PermissionDecided::label),
                 field("automatic", &PermissionDecided::automatic, kDefault))

struct PermissionDenied {
  std::string tool_name;
  std::string tool_use_id;
  std::string message;

  friend bool operator==(const PermissionDenied&, const PermissionDenied&) = default;
};
NOLM_JSON_RECORD(PermissionDenied, "PermissionDenied",
                 field("toolName", &PermissionDenied::tool_name),
                 field("toolUseId", &PermissionDenied::tool_use_id),
                 field("message", &PermissionDenied::message))

}  // namespace nolm::records
