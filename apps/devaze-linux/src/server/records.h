/*
 * Holds plain value types for sessions, projects, models, agents, bots and pending asks, each JSON
 * type paired with a table that ties its keys to its members. The codec fills these types from
 * parsed JSON; nested ones such as Need or QuestionOption are declared before the types that hold
 * them, since a member needs a complete type. AskEntry has no table: build_ask_entry assembles it
 * from an event's outer record and its payload.
 */
#pragma once
// The overlay's own small views of what the main program sends: every key
// optional, types strict, unknown keys skipped, the array form accepted.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "json/codec.h"

namespace nolm::devaze {

struct Need {
  std::string text;
  std::string at;
  // The defaulted comparison covers every member, so a newly added one joins it without further
  // work, provided its own type can be compared.
  friend bool operator==(const Need&, const Need&) = default;
};
// The quoted strings are the keys on the wire and the pointers are the members they fill. Renaming
// a member leaves the format alone; changing a string breaks the match with the sender.
NOLM_JSON_RECORD(Need, "Need", field("text", &Need::text, kDefault),
                 field("at", &Need::at, kDefault))

struct Session {
  std::string sessionId;
  std::string title;
  std::string projectPath;
  std::string status;
  std::string modified;
  // Optional flags keep three states: absent, false and true. Testing the optional itself only
  // asks whether a value is there, so an explicit false would pass; read the value or use
  // value_or(false).
  std::optional<bool> hidden;
  std::optional<bool> archived;
  std::optional<bool> aside;
  std::string harness;
  std::string model;
  std::optional<std::string> effort;
  std::string permissionMode;
  std::optional<bool> fast;
  std::string cwd;
  std::optional<Need> need;
  friend bool operator==(const Session&, const Session&) = default;
};
// A member added to Session needs its own entry here as well, or it keeps its initial value
// whatever the sender writes.
NOLM_JSON_RECORD(
    Session, "Session", field("sessionId", &Session::sessionId, kDefault),
    field("title", &Session::title, kDefault),
    field("projectPath", &Session::projectPath, kDefault),
    field("status", &Session::status, kDefault), field("modified", &Session::modified, kDefault),
    field("hidden", &Session::hidden, kDefault), field("archived", &Session::archived, kDefault),
    field("aside", &Session::aside, kDefault), field("harness", &Session::harness, kDefault),
    field("model", &Session::model, kDefault), field("effort", &Session::effort, kDefault),
    field("permissionMode", &Session::permissionMode, kDefault),
    field("fast", &Session::fast, kDefault), field("cwd", &Session::cwd, kDefault),
    field("need", &Session::need, kDefault))

struct Project {
  std::string path;
  std::string name;
  std::string lastSelected;
  friend bool operator==(const Project&, const Project&) = default;
};
NOLM_JSON_RECORD(Project, "Project", field("path", &Project::path, kDefault),
                 field("name", &Project::name, kDefault),
                 field("lastSelected", &Project::lastSelected, kDefault))

struct Model {
  std::string id;
  std::string label;
  std::vector<std::string> efforts;
  // Stays empty when the sender names no default, which differs from an effort whose text is
  // blank.
  std::optional<std::string> defaultEffort;
  std::optional<bool> secondary;
  friend bool operator==(const Model&, const Model&) = default;
};
NOLM_JSON_RECORD(Model, "Model", field("id", &Model::id, kDefault),
                 field("label", &Model::label, kDefault),
                 field("efforts", &Model::efforts, kDefault),
                 field("defaultEffort", &Model::defaultEffort, kDefault),
                 field("secondary", &Model::secondary, kDefault))

struct Agent {
  std::string harness;
  // Starts as false, so an agent counts as available only when the record says so.
  bool available = false;
  std::string label;
  std::string reason;
  friend bool operator==(const Agent&, const Agent&) = default;
};
NOLM_JSON_RECORD(Agent, "Agent", field("harness", &Agent::harness, kDefault),
                 field("available", &Agent::available, kDefault),
                 field("label", &Agent::label, kDefault), field("reason", &Agent::reason, kDefault))

struct Avatar {
  std::string shape;
  double hue = 0;
  friend bool operator==(const Avatar&, const Avatar&) = default;
};
NOLM_JSON_RECORD(Avatar, "Avatar", field("shape", &Avatar::shape, kDefault),
                 field("hue", &Avatar::hue, kDefault))

struct Bot {
  std::string id;
  std::string name;
  std::string path;
  // Being optional, a bot without an avatar differs from one whose avatar has a blank shape and
  // hue 0.
  std::optional<Avatar> avatar;
  friend bool operator==(const Bot&, const Bot&) = default;
};
NOLM_JSON_RECORD(Bot, "Bot", field("id", &Bot::id, kDefault), field("name", &Bot::name, kDefault),
                 field("path", &Bot::path, kDefault), field("avatar", &Bot::avatar, kDefault))

struct QuestionOption {
  std::string label;
  std::optional<std::string> description;
  friend bool operator==(const QuestionOption&, const QuestionOption&) = default;
};
NOLM_JSON_RECORD(QuestionOption, "QuestionOption", field("label", &QuestionOption::label, kDefault),
                 field("description", &QuestionOption::description, kDefault))

struct Question {
  std::string question;
  bool multiSelect = false;
  std::vector<QuestionOption> options;
  // Starts as true, unlike multiSelect, so a question that does not mention free text allows it;
  // only an explicit false turns it off.
  bool freeText = true;
  friend bool operator==(const Question&, const Question&) = default;
};
NOLM_JSON_RECORD(Question, "Question", field("question", &Question::question, kDefault),
                 field("multiSelect", &Question::multiSelect, kDefault),
                 field("options", &Question::options, kDefault),
                 field("freeText", &Question::freeText, kDefault))

struct PermissionOption {
  std::string id;
  std::string label;
  std::string kind;
  std::string behavior;
  friend bool operator==(const PermissionOption&, const PermissionOption&) = default;
};
NOLM_JSON_RECORD(PermissionOption, "PermissionOption", field("id", &PermissionOption::id, kDefault),
                 field("label", &PermissionOption::label, kDefault),
                 field("kind", &PermissionOption::kind, kDefault),
                 field("behavior", &PermissionOption::behavior, kDefault))

struct Permission {
  // Permission is read from the whole event payload, not from a nested member, so the payload's
  // own type and requestId keys reach this table too and are skipped as unknown.
  std::string toolName;
  std::optional<std::string> displayName;
  std::optional<std::string> description;
  // Kept as raw JSON, with no fixed set of keys imposed on it.
  json::Value input;
  std::vector<PermissionOption> options;
  friend bool operator==(const Permission&, const Permission&) = default;
};
NOLM_JSON_RECORD(Permission, "Permission", field("toolName", &Permission::toolName, kDefault),
                 field("displayName", &Permission::displayName, kDefault),
                 field("description", &Permission::description, kDefault),
                 field("input", &Permission::input, kDefault),
                 field("options", &Permission::options, kDefault))

// One pending question set or permission request of a session.
struct AskEntry {
  std::string event_id;
  std::string session_id;
  std::string request_id;
  // The order of the alternatives matters: questions are index 0 and a permission is index 1,
  // which is_permission relies on. A default-made entry holds an empty question list and so is no
  // permission.
  std::variant<std::vector<Question>, Permission> ask;
  bool is_permission() const { return ask.index() == 1; }
  friend bool operator==(const AskEntry&, const AskEntry&) = default;
};

// An agent event record made into a pending request when every part reads.
std::optional<AskEntry> build_ask_entry(const json::Value& agent_event);

// Member `name` of an object; none when absent or not an object.
const json::Value* member(const json::Value& object, std::string_view name);
// Member `name` as text when it is a JSON string.
std::optional<std::string> json_text_field(const json::Value& object, std::string_view name);

}  // namespace nolm::devaze
