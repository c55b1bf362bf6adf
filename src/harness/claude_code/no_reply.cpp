/*
 * Answers the JSON-RPC messages that Claude Code addresses to the "nolm" server, building each
 * answer from the arguments alone with no state between calls. The caller asks react_call_emoji
 * first: when it yields a text, the reaction is attempted elsewhere and react_reply words its
 * outcome; otherwise mcp_reply answers. That order matters, because mcp_reply would close a react
 * call as done without any reaction. Both replies pass through envelope, which puts the JSON-RPC
 * answer inside a control_response.
 */
#include "harness/claude_code/no_reply.h"

namespace nolm::claude_code {

namespace {

using nlohmann::json;

constexpr const char* kDoneText =
    "Done: the turn is closed with no reply. Do not call this again; write nothing.";
constexpr const char* kNoReplyDescription =
    "Ends your turn with no reply. Call it once, when a message needs nothing from the user; its "
    "result closes the turn, so write nothing and call nothing after it.";
constexpr const char* kReactDescription =
    "Reacts to the user's newest message with an emoji instead of replying, and ends your turn "
    "with no reply: \U0001F44D got it (an ok or go-ahead), \U0001F440 looking into it "
    "(investigating or checking), \u2705 done, \U0001F389 celebrate, \u2764\uFE0F thanks, "
    "\U0001F602 funny, \U0001F622 sorry to hear. Never react to starting or messaging a task: the "
    "chat already shows that row. Call it once; its result closes the turn, so write nothing and "
    "call nothing after it.";

// Goes under a result's "_meta" next to its text. react_reply leaves it out when the reaction
// failed.
json end_turn_meta() { return json{{"claude/endTurn", true}}; }

json text_content(std::string text) {
  return json::array({json{{"type", "text"}, {"text", std::move(text)}}});
}

json tools_list() {
  const json always_load = {{"anthropic/alwaysLoad", true}};
  json no_reply = {{"name", "no_reply_needed"},
                   {"description", kNoReplyDescription},
                   {"inputSchema", {{"type", "object"}, {"properties", json::object()}}},
                   {"_meta", always_load}};
  // The enum only tells the agent what to send; react_call_emoji passes on whatever string
  // arrives, so the check is left to the react hook.
  json emoji_enum = json::array({"\U0001F440", "\u2705", "\U0001F389", "\U0001F44D", "\U0001F44E",
                                 "\u2764\uFE0F", "\U0001F602", "\U0001F622"});
  json react = {{"name", "react"},
                {"description", kReactDescription},
                {"inputSchema",
                 {{"type", "object"},
                  {"properties", {{"emoji", {{"type", "string"}, {"enum", emoji_enum}}}}},
                  {"required", json::array({"emoji"})}}},
                {"_meta", always_load}};
  return json{{"tools", json::array({std::move(no_reply), std::move(react)})}};
}

enum class Outcome { Result, Error };

// The outer subtype is "success" even when the JSON-RPC answer is an error, since it speaks of the
// control request alone. An unknown method with id 7 gives "mcp_response"
// {"error":{"code":-32601,..},"id":7,"jsonrpc":"2.0"}.
json envelope(const std::string& request_id, const json& message, Outcome kind, json value) {
  json answer = {{"jsonrpc", "2.0"}};
  answer[kind == Outcome::Result ? "result" : "error"] = std::move(value);
  // The id goes back as it came, number or string; a message without one gets an answer without
  // one.
  if (message.is_object())
    if (auto id = message.find("id"); id != message.end()) answer["id"] = *id;
  return json{{"type", "control_response"},
              {"response",
               {{"subtype", "success"},
                {"request_id", request_id},
                {"response", {{"mcp_response", std::move(answer)}}}}}};
}

json method_not_found() { return json{{"code", -32601}, {"message", "method not found"}}; }

// Points into value, so the result lives no longer than it. A key holding JSON null still gives a
// pointer, which is why callers test is_null or is_string as well.
const json* member(const json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

}  // namespace

const std::string& claude_mcp_config() {
  static const std::string text = R"({"mcpServers":{"nolm":{"name":"nolm","type":"sdk"}}})";
  return text;
}

json mcp_reply(const std::string& request_id, const json& message) {
  const json* id = member(message, "id");
  // A message without an id is a JSON-RPC notification. It is settled before the method is looked
  // at, so even an unknown method gets an empty result here, not an error.
  if (!id || id->is_null()) return envelope(request_id, message, Outcome::Result, json::object());
  const json* method = member(message, "method");
  if (!method || !method->is_string())
    return envelope(request_id, message, Outcome::Error, method_not_found());
  const auto& name = method->get_ref<const std::string&>();
  const json* params = member(message, "params");
  if (name == "initialize") {
    const json* version = params ? member(*params, "protocolVersion") : nullptr;
    // The protocol version is echoed as the client sent it, or null when it sent none.
    json result = {{"protocolVersion", version ? *version : json(nullptr)},
                   {"capabilities", {{"tools", json::object()}}},
                   {"serverInfo", {{"name", "nolm"}, {"version", kNolmMcpVersion}}}};
    return envelope(request_id, message, Outcome::Result, std::move(result));
  }
  if (name == "tools/list") return envelope(request_id, message, Outcome::Result, tools_list());
  if (name == "tools/call") {
    // Every call that reaches here ends the turn, whatever its name: react
    // with an id is answered by react_reply, and the agent knows only the
    // two tools it was offered.
    json result = {{"content", text_content(kDoneText)}, {"_meta", end_turn_meta()}};
    return envelope(request_id, message, Outcome::Result, std::move(result));
  }
  return envelope(request_id, message, Outcome::Error, method_not_found());
}

json react_reply(const std::string& request_id, const json& message, const ReactOutcome& outcome) {
  if (const auto* done = std::get_if<Reacted>(&outcome)) {
    json result = {{"content", text_content("Reacted " + done->emoji +
                                            " to the user's message. The turn is closed with no "
                                            "reply; write nothing.")},
                   {"_meta", end_turn_meta()}};
    return envelope(request_id, message, Outcome::Result, std::move(result));
  }
  const auto& failed = std::get<NotReacted>(outcome);
  // The refusal is a tool result with isError, not a JSON-RPC error, so the reason reaches the
  // agent as text.
  json result = {{"isError", true}, {"content", text_content("No reaction: " + failed.reason)}};
  return envelope(request_id, message, Outcome::Result, std::move(result));
}

std::optional<std::string> react_call_emoji(const json& message) {
  const json* method = member(message, "method");
  if (!method || *method != "tools/call") return std::nullopt;
  const json* id = member(message, "id");
  if (!id || id->is_null()) return std::nullopt;
  const json* params = member(message, "params");
  const json* name = params ? member(*params, "name") : nullptr;
  if (!name || *name != "react") return std::nullopt;
  // params is not null here, since name was found in it.
  const json* args = member(*params, "arguments");
  const json* emoji = args ? member(*args, "emoji") : nullptr;
  // An empty text still marks a react call, so it goes to the react hook; nullopt would send it to
  // mcp_reply.
  if (!emoji || !emoji->is_string()) return std::string();
  return emoji->get<std::string>();
}

}  // namespace nolm::claude_code
