/*
 * Builds the list of tools offered to an assistant, pairing each JSON definition with a flag that
 * says whether the tool only reads. Schema parts that several tools share are built once and
 * copied into them. The flag decides which definitions a read-only caller is shown, while the
 * annotations inside a definition merely inform the client; the two are set separately and have to
 * agree. The shape of a failed tool call is defined here as well.
 */
#include "mcp_server/tools/tools.h"

namespace nolm::mcp::tools {

using Json = nlohmann::json;

namespace {

Json text_property(const char* description) {
  return Json{{"type", "string"}, {"description", description}};
}

Json definition(const char* name, const char* title, const char* description, Json properties,
                Json required, const Json& annotations) {
  // The JSON library reads a braced list as an object when each element is a pair that starts with
  // a string, and otherwise as an array. Lists of required names are therefore spelled
  // Json::array.
  Json schema{{"type", "object"}, {"properties", std::move(properties)}};
  // Left out when nothing is required, since some JSON Schema drafts do not allow an empty list
  // here.
  if (!required.empty()) schema["required"] = std::move(required);
  return Json{{"name", name},
              {"title", title},
              {"description", description},
              {"inputSchema", std::move(schema)},
              {"annotations", annotations}};
}

}  // namespace

std::vector<CatalogueEntry> tool_catalogue() {
  // The descriptions refer to other tools by name, so renaming a tool means changing these texts
  // as well.
  const Json session_id = text_property("The session's id, from list_sessions or start_session.");
  const Json bot = text_property("The bot's name or id, from list_bots.");
  // Range and default are only told to the client; nothing here enforces them, so the code that
  // waits has to use the same numbers. The "up to 50 seconds" in two descriptions repeats the
  // maximum.
  const Json wait_seconds{{"type", "integer"},
                          {"minimum", 1},
                          {"maximum", 50},
                          {"description", "How long to wait, 45 by default."}};
  // Carries no description of its own; the two tools that take it explain it in theirs.
  const Json message{{"type", "string"}};
  // Leaves out destructiveHint, which has a meaning only for tools that are not read-only.
  const Json reading{{"readOnlyHint", true}, {"openWorldHint", false}};
  // Both false hints are written out because the protocol takes a missing one as true.
  const Json acting{{"readOnlyHint", false}, {"destructiveHint", false}, {"openWorldHint", false}};
  // An empty object rather than null, so "properties" remains an object for tools without
  // arguments.
  const Json none = Json::object();
  const Json no_required = Json::array();

  std::vector<CatalogueEntry> out;
  // One place for each of the twelve tools added below; a wrong number would cost a reallocation
  // or some space, nothing more.
  out.reserve(12);
  // The first argument decides visibility and is not derived from the annotations: true next to
  // `acting` would offer a changing tool to a read-only caller. Inside the lambda `definition` is
  // the parameter and hides the function of that name.
  auto add = [&out](bool read_only, Json definition) {
    out.push_back(CatalogueEntry{read_only, std::move(definition)});
  };
  add(true, definition("list_projects", "List projects",
                       "The git repositories Nolm works in on this machine. start_session takes "
                       "one of these, by name or path.",
                       none, no_required, reading));
  // Neither argument is required, so an empty call is valid. The limit's default appears only in
  // its text, not as a schema default.
  add(true,
      definition("list_sessions", "List sessions",
                 "Recent coding-agent sessions on this machine, newest first: id, title, project, "
                 "branch and status (in_progress, completed = finished and unread, idle). "
                 "waiting=true means the agent is blocked on a question or permission for the "
                 "user.",
                 Json{{"project", text_property("Only this project, by name or path.")},
                      {"limit",
                       {{"type", "integer"},
                        {"minimum", 1},
                        {"maximum", 100},
                        {"description", "How many, 30 by default."}}}},
                 no_required, reading));
  // The cards mentioned here are those of ask_card, whose "request_id" and "option_id" are passed
  // on to answer_card under the same names.
  add(true, definition("read_session", "Read a session",
                       "Where a session stands: its status, the latest prompt, what the agent has "
                       "said since, and any open card (a permission or question the agent is "
                       "blocked on, with the options answer_card takes).",
                       Json{{"session_id", session_id}}, Json::array({"session_id"}), reading));
  // Counts as reading although it may block for a while: it changes nothing in the session, so a
  // read-only caller may follow one too.
  add(true, definition("wait_for_session", "Wait for a session",
                       "Waits up to 50 seconds for a running session to finish or to need the "
                       "user, then answers what read_session does. timed_out=true means it is "
                       "still working: call again to keep waiting.",
                       Json{{"session_id", session_id}, {"seconds", wait_seconds}},
                       Json::array({"session_id"}), reading));
  // The prompt alone is required; each other text says what happens without it. For the project
  // this fits match_project, which takes a lone project by itself and, with two or more, answers
  // with their names.
  add(false,
      definition(
          "start_session", "Start a session",
          "Starts a coding agent on a task, in its own git worktree and branch of the project. "
          "Returns at once; follow it with wait_for_session. The agent may stop to ask "
          "permission: wait_for_session reports the open card, which you ask the user about and "
          "answer with answer_card.",
          Json{{"prompt", text_property("The task, written as you would brief an engineer.")},
               {"project", text_property("Project name or path from list_projects. May be left "
                                         "out when there is only one.")},
               {"harness", text_property("Which agent: claude_code, codex, pi, fx or grok. The "
                                         "machine's default when left out.")},
               {"model", text_property("A model the harness takes. Its default when left out.")},
               {"title", text_property("A short title for the sidebar. Generated when left out.")}},
          Json::array({"prompt"}), acting));
  add(false, definition("send_message", "Message a session",
                        "Sends a follow-up to a session. Starts a turn when it is idle; queued "
                        "until the current turn ends when it is running.",
                        Json{{"session_id", session_id}, {"message", message}},
                        Json::array({"session_id", "message"}), acting));
  // The one tool marked destructive, as it cuts off a turn that is under way, so it has
  // annotations of its own instead of `acting`. Clients may use the hint to ask the person first.
  add(false,
      definition(
          "stop_session", "Stop a session",
          "Stops the session's running turn. The session stays and can be messaged again.",
          Json{{"session_id", session_id}}, Json::array({"session_id"}),
          Json{{"readOnlyHint", false}, {"destructiveHint", true}, {"openWorldHint", false}}));
  // Either option_id or answers is needed, depending on the card's kind. The schema requires
  // neither, so the descriptions carry that rule. The keys of `answers` are question texts, not
  // known beforehand, hence additionalProperties: choosing A and B for "Which?" is {"Which?":
  // "A,B"}.
  add(false,
      definition(
          "answer_card", "Answer a card",
          "Answers what a session is blocked on, from the open card read_session or "
          "wait_for_session reported. A permission takes option_id, one of the card's options. "
          "Questions take answers: each question's text mapped to the chosen option's label, "
          "several labels comma-separated for multi-select, or free text. Ask the user first; do "
          "not decide for them.",
          Json{{"session_id", session_id},
               {"request_id", text_property("The card's request_id.")},
               {"option_id", text_property("For a permission: the chosen option's id.")},
               {"answers",
                {{"type", "object"},
                 {"additionalProperties", {{"type", "string"}}},
                 {"description", "For questions: question text \u2192 answer."}}}},
          Json::array({"session_id", "request_id"}), acting));
  // A card listed under a bot may belong to one of its tasks, which is why session_bot_cards puts
  // the asking session's id into it.
  add(true, definition("list_bots", "List bots",
                       "The bots on this machine. A bot is one ongoing chat with instructions and "
                       "memory of its own; the tasks it starts run hidden and report back to it. "
                       "working=true means its chat is mid-turn. waiting=true means it or one of "
                       "its tasks is blocked on the user, and open_cards says on what, each card "
                       "naming the session answer_card takes.",
                       none, no_required, reading));
  // Takes the bot's name or id where read_session takes a session id, so the caller need not know
  // which session holds the chat.
  add(true, definition("read_bot", "Read a bot",
                       "Where a bot's chat stands, as read_session tells it: the latest message "
                       "into the chat (yours, or a task's report), what the bot has said since, "
                       "and any open card in its chat or its tasks.",
                       Json{{"bot", bot}}, Json::array({"bot"}), reading));
  // Shares the `seconds` schema with wait_for_session, so a changed limit reaches both tools,
  // though not the number in their descriptions.
  add(true,
      definition("wait_for_bot", "Wait for a bot",
                 "Waits up to 50 seconds for a bot to finish its turn or to need the user, "
                 "then answers what read_bot does. timed_out=true means it is still "
                 "working: call again to keep waiting.",
                 Json{{"bot", bot}, {"seconds", wait_seconds}}, Json::array({"bot"}), reading));
  // Unlike send_message it needs no existing session, since a bot without a chat gets one started.
  add(false, definition("send_to_bot", "Message a bot",
                        "Sends a message into a bot's chat as the user, starting its chat if it "
                        "has none. Starts a turn when it is idle; queued until the current turn "
                        "ends when it is running. Follow it with wait_for_bot.",
                        Json{{"bot", bot}, {"message", message}}, Json::array({"bot", "message"}),
                        acting));
  return out;
}

// Keeps the catalogue's order. A read-only caller gets the seven entries flagged true, any other
// caller all twelve.
std::vector<nlohmann::json> visible_tool_definitions(const std::vector<CatalogueEntry>& entries,
                                                     bool read_only) {
  std::vector<nlohmann::json> out;
  for (const CatalogueEntry& entry : entries)
    if (entry.read_only || !read_only) out.push_back(entry.definition);
  return out;
}

// The failure travels as an ordinary result with isError set, not as a protocol error, so the
// model can read the text and react to it. The nested braces make "content" an array holding a
// single object.
nlohmann::json tool_error_result(std::string_view text) {
  return Json{{"content", Json::array({{{"text", text}, {"type", "text"}}})}, {"isError", true}};
}

}  // namespace nolm::mcp::tools
