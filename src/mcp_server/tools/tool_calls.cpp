/*
 * Carries out the MCP server's tool calls and answers each with JSON or an error text. call_tool
 * is the way in: it normalizes the arguments, lets run_tool pick the tool body by name, and masks
 * remembered secrets in whatever comes back. The tools that list, read or wait query the store,
 * the projects and the bots, while those that start, send or stop go through run_assistant_request
 * with the caller's event sink; card answers go straight to the engine. The two wait tools first
 * wait and then build a fresh report, so the answer shows the state after the wait.
 */
#include <map>

#include "bots/bot_making.h"
#include "bots/bot_sessions.h"
#include "engine/permission_answers.h"
#include "mcp_server/tools/tool_parts.h"
#include "mcp_server/tools/tools.h"
#include "store/secret_masking.h"
#include "store/session_index.h"
#include "store/session_queries.h"

namespace nolm::mcp::tools {

namespace {

using ToolOutcome = Result<Json>;

// Reads a required argument into `name`, or ends the call with its text.
#define NOLM_REQUIRED(name, key)                                    \
  auto name##_read = required_string_argument(arguments, key);      \
  if (!name##_read) co_return std::unexpected(name##_read.error()); \
  std::string name = std::move(*name##_read)

// Writes a missing text as null, so the key is still present in the answer.
Json text_or_null(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

// {"name", "path"} of each entry, in order.
template <class Named>
Json named_paths(const std::vector<Named>& entries) {
  // Starts as an array, so an empty list is sent as [] and not as null.
  Json rows = Json::array();
  for (const auto& entry : entries)
    rows.push_back(Json{{"name", entry.name}, {"path", entry.path}});
  return rows;
}

asio::awaitable<ToolOutcome> list_projects_tool() {
  auto projects_or = co_await projects::list_projects();
  auto projects = CO_TRY(std::move(projects_or));
  co_return Json{{"projects", named_paths(projects)}};
}

asio::awaitable<ToolOutcome> list_sessions_tool(const Json& arguments) {
  std::optional<std::string> filter;
  // Only an absent or non-string project lists the sessions of all projects. A blank string still
  // counts as given and goes to resolve_project, which takes it to mean the only project; a failed
  // match ends the call instead of dropping the filter.
  if (auto project = optional_text(arguments, "project")) {
    auto path_or = co_await resolve_project(std::move(project));
    auto path = CO_TRY(std::move(path_or));
    filter = std::move(path);
  }
  auto limit = optional_count(arguments, "limit");
  // Gives 30 rows by default; 0 becomes 1 and 500 becomes 100. A negative or fractional limit is
  // read as absent, so it gives 30 too.
  const size_t rows_wanted = !limit ? 30 : std::clamp<uint64_t>(*limit, 1, 100);
  auto sessions_or = co_await store::list_sessions_by_archived(false);
  auto sessions = CO_TRY(std::move(sessions_or));
  // Points into sessions, which must stay alive and unchanged until the rows are built.
  std::vector<const records::SessionIndexItem*> listed;
  for (const auto& entry : sessions)
    if (!entry.hidden && (!filter || entry.project_path == *filter)) listed.push_back(&entry);
  // Sorting comes before the cut to rows_wanted, so the limit drops the sessions with the oldest
  // modified values. Entries with equal values keep the order the store gave them.
  std::ranges::stable_sort(listed,
                           [](const auto* a, const auto* b) { return a->modified > b->modified; });
  // One snapshot serves all the rows, so their waiting flags describe the same moment.
  const std::vector<Json> asks = live_asks_snapshot();
  Json rows = Json::array();
  for (size_t i = 0; i < listed.size() && i < rows_wanted; ++i) {
    const auto& entry = *listed[i];
    rows.push_back(Json{{"branch", text_or_null(entry.branch)},
                        {"harness", std::string(entry.harness.id())},
                        {"modified", entry.modified},
                        {"project", entry.project_path},
                        {"session_id", entry.session_id},
                        {"status", json::to_json(entry.status)},
                        {"title", entry.title},
                        {"waiting", has_open_card(asks, entry.session_id)}});
  }
  co_return Json{{"sessions", std::move(rows)}};
}

asio::awaitable<ToolOutcome> read_session_tool(const Json& arguments) {
  NOLM_REQUIRED(session_id, "session_id");
  co_return co_await session_report(std::move(session_id));
}

asio::awaitable<ToolOutcome> wait_for_session_tool(const Json& arguments) {
  NOLM_REQUIRED(session_id, "session_id");
  std::optional<uint64_t> seconds = optional_count(arguments, "seconds");
  // The id is copied here because the report below still needs it. Without a bot, only cards of
  // this session itself can end the wait early.
  auto timed_out_or = co_await wait_for_attention(session_id, seconds, std::nullopt);
  auto timed_out = CO_TRY(std::move(timed_out_or));
  // Read after the wait, so the report includes the card or status that ended it. A timeout is no
  // error: the report is still sent, with timed_out set to true.
  auto report = co_await session_report(std::move(session_id));
  if (!report) co_return report;
  (*report)["timed_out"] = timed_out;
  co_return report;
}

asio::awaitable<ToolOutcome> start_session(const Json& arguments, events::EventSink& sink) {
  // The project is resolved first, so a missing one is reported even
  // without a prompt.
  std::optional<std::string> project = optional_text(arguments, "project");
  // With no project given this falls back to the only project, so the argument can be left out on
  // a machine that has just one.
  auto path_or = co_await resolve_project(std::move(project));
  auto path = CO_TRY(std::move(path_or));
  NOLM_REQUIRED(prompt, "prompt");
  protocol::CreateSession request;
  request.prompt = std::move(prompt);
  request.project_path = std::move(path);
  request.harness = optional_text(arguments, "harness");
  request.model = optional_text(arguments, "model");
  request.title = optional_text(arguments, "title");
  protocol::Request create = std::move(request);
  auto answer_or = co_await run_assistant_request(std::move(create), sink);
  auto answer = CO_TRY(std::move(answer_or));
  // The answer is a variant, and only Created carries the new session; any other kind ends the
  // call with a text describing it.
  const auto* created = std::get_if<protocol::response::Created>(&answer);
  if (!created) co_return std::unexpected(unexpected_answer(answer));
  // The status is a fixed text and is not read from the created session; wait_for_session or
  // read_session gives the live one.
  co_return Json{{"branch", text_or_null(created->session.branch)},
                 {"next", "Call wait_for_session with this session_id to follow it."},
                 {"session_id", created->session.session_id},
                 {"status", "in_progress"},
                 {"title", created->session.title}};
}

asio::awaitable<ToolOutcome> send_message(const Json& arguments, events::EventSink& sink) {
  NOLM_REQUIRED(session_id, "session_id");
  NOLM_REQUIRED(message, "message");
  // Named first: a temporary in the awaited call would be destroyed twice.
  protocol::Request request =
      protocol::SendMessage{.session_id = std::move(session_id), .prompt = std::move(message)};
  auto answer_or = co_await run_assistant_request(std::move(request), sink);
  auto answer = CO_TRY(std::move(answer_or));
  const auto* sent = std::get_if<protocol::response::Sent>(&answer);
  if (!sent) co_return std::unexpected(unexpected_answer(answer));
  co_return Json{{"queued", sent->queued}, {"sent", true}};
}

asio::awaitable<ToolOutcome> stop_session(const Json& arguments, events::EventSink& sink) {
  NOLM_REQUIRED(session_id, "session_id");
  protocol::StopSession stop;
  stop.session_id = std::move(session_id);
  protocol::Request request = std::move(stop);
  // Only a failure matters here: it ends the call with its error, while the kind of a successful
  // answer is not looked at.
  CO_TRY_DISCARD(co_await run_assistant_request(std::move(request), sink));
  co_return Json{{"stopped", true}};
}

asio::awaitable<ToolOutcome> answer_card_tool(const Json& arguments, events::EventSink& sink) {
  NOLM_REQUIRED(session_id, "session_id");
  NOLM_REQUIRED(request_id, "request_id");
  Result<> answered;
  // option_id wins when both arguments are given, and answers is then ignored. A blank option_id
  // also takes this branch, since optional_text accepts blank strings.
  if (auto option_id = optional_text(arguments, "option_id")) {
    answered = co_await engine::respond_permission(std::move(session_id), std::move(request_id),
                                                   std::move(*option_id), sink);
  } else if (auto it = arguments.find("answers"); it != arguments.end() && it->is_object()) {
    std::map<std::string, std::string> answers;
    // Answers that are not strings are left out: {"A": "yes", "B": 3} passes on only A. An empty
    // object is still accepted and passes on an empty map.
    for (const auto& [question, answer] : it->items())
      if (answer.is_string()) answers.emplace(question, answer.get<std::string>());
    answered = co_await engine::answer_questions(std::move(session_id), std::move(request_id),
                                                 std::move(answers), sink);
  } else {
    co_return std::unexpected(
        std::string("Give option_id for a permission, or answers for questions."));
  }
  if (!answered) co_return std::unexpected(answered.error());
  co_return Json{{"answered", true}};
}

// ---------------------------------------------------------------- bots

asio::awaitable<ToolOutcome> bot_report(const bots::Bot& bot) {
  // The bot is held by reference across the awaits below, so the caller must keep it alive until
  // this coroutine ends; both callers await it with a bot in their own frame.
  auto chat = co_await bots::latest_bot_chat(bot);
  if (!chat) {
    Json cards = co_await bot_open_cards(bot);
    co_return Json{{"bot_id", bot.id},
                   {"name", bot.name},
                   {"note", "No chat yet: send_to_bot starts one."},
                   {"open_cards", std::move(cards)},
                   {"reply", nullptr},
                   {"status", "idle"}};
  }
  // The session report lists only the cards of the chat's own session. Its open_cards is therefore
  // replaced below with the cards of all the sessions that work for the bot.
  auto report = co_await session_report(chat->session_id);
  if (!report) co_return report;
  report->erase("project");
  report->erase("branch");
  (*report)["bot_id"] = bot.id;
  (*report)["name"] = bot.name;
  // The cards are read last, after the report they go with.
  Json cards = co_await bot_open_cards(bot);
  (*report)["open_cards"] = std::move(cards);
  co_return report;
}

asio::awaitable<ToolOutcome> list_bots_tool() {
  auto bot_list_or = co_await bots::load_bots();
  auto bot_list = CO_TRY(std::move(bot_list_or));
  // Fetched once before the loop, as pairs of bot id and card, and then shared out by id, so the
  // cards need not be gathered again for each bot.
  auto cards = co_await all_bot_cards();
  Json rows = Json::array();
  for (const auto& bot : bot_list) {
    auto chat = co_await bots::latest_bot_chat(bot);
    Json open = Json::array();
    for (const auto& [bot_id, card] : cards)
      if (bot_id == bot.id) open.push_back(card);
    // Must be computed before the row is built, because open is moved into the row ahead of the
    // waiting field.
    const bool waiting = !open.empty();
    rows.push_back(Json{{"bot_id", bot.id},
                        {"modified", chat ? Json(chat->modified) : Json(nullptr)},
                        {"name", bot.name},
                        {"open_cards", std::move(open)},
                        {"session_id", chat ? Json(chat->session_id) : Json(nullptr)},
                        {"waiting", waiting},
                        {"working", chat && chat->status == records::SessionStatus::InProgress}});
  }
  co_return Json{{"bots", std::move(rows)}};
}

asio::awaitable<ToolOutcome> read_bot_tool(const Json& arguments) {
  NOLM_REQUIRED(reference, "bot");
  auto bot_or = co_await lookup_bot(std::move(reference));
  auto bot = CO_TRY(std::move(bot_or));
  co_return co_await bot_report(bot);
}

asio::awaitable<ToolOutcome> wait_for_bot_tool(const Json& arguments) {
  NOLM_REQUIRED(reference, "bot");
  auto bot_or = co_await lookup_bot(std::move(reference));
  auto bot = CO_TRY(std::move(bot_or));
  bool timed_out = false;
  // A bot without a chat has nothing to wait for: the call goes straight to the report, with
  // timed_out false.
  if (auto chat = co_await bots::latest_bot_chat(bot)) {
    std::optional<uint64_t> seconds = optional_count(arguments, "seconds");
    // Passing the bot widens the wait: a card in any session that works for it ends the wait,
    // while the working status is still that of this one chat.
    auto waited_or = co_await wait_for_attention(chat->session_id, seconds, bot);
    auto waited = CO_TRY(std::move(waited_or));
    timed_out = waited;
  }
  // Looks up the latest chat again, so the report can be about a newer chat than the one waited
  // on.
  auto report = co_await bot_report(bot);
  if (!report) co_return report;
  (*report)["timed_out"] = timed_out;
  co_return report;
}

// `app`: the application's event sink, which the request handler sends through.
asio::awaitable<ToolOutcome> send_to_bot_tool(const Json& arguments, events::EventSink& app) {
  NOLM_REQUIRED(bot, "bot");
  NOLM_REQUIRED(message, "message");
  // The bot's text is passed on as given, without lookup_bot, so matching it to a bot is left to
  // the request handler.
  protocol::Request request =
      protocol::SendToBot{.bot = std::move(bot), .prompt = std::move(message)};
  auto answer_or = co_await run_assistant_request(std::move(request), app);
  auto answer = CO_TRY(std::move(answer_or));
  const auto* sent = std::get_if<protocol::response::BotSent>(&answer);
  if (!sent) co_return std::unexpected(unexpected_answer(answer));
  co_return Json{
      {"queued", sent->queued}, {"sent", true}, {"session_id", text_or_null(sent->bot.session_id)}};
}

#undef NOLM_REQUIRED

// Takes the name and arguments by reference, which holds because call_tool keeps both in its frame
// while it awaits this. Names must match exactly, and a new tool needs its own line here to be
// reachable.
asio::awaitable<ToolOutcome> run_tool(const std::string& name, const Json& arguments,
                                      events::EventSink& sink) {
  if (name == "list_projects") co_return co_await list_projects_tool();
  if (name == "list_sessions") co_return co_await list_sessions_tool(arguments);
  if (name == "read_session") co_return co_await read_session_tool(arguments);
  if (name == "wait_for_session") co_return co_await wait_for_session_tool(arguments);
  if (name == "start_session") co_return co_await start_session(arguments, sink);
  if (name == "send_message") co_return co_await send_message(arguments, sink);
  if (name == "stop_session") co_return co_await stop_session(arguments, sink);
  if (name == "answer_card") co_return co_await answer_card_tool(arguments, sink);
  if (name == "list_bots") co_return co_await list_bots_tool();
  if (name == "read_bot") co_return co_await read_bot_tool(arguments);
  if (name == "wait_for_bot") co_return co_await wait_for_bot_tool(arguments);
  if (name == "send_to_bot") co_return co_await send_to_bot_tool(arguments, sink);
  // An unknown name is an ordinary error result, not an exception.
  co_return std::unexpected("no tool " + name);
}

// Every string of the value with the remembered secret values masked.
void mask_strings(Json& value) {
  if (value.is_string()) {
    auto masked = store::mask_secret_values(value.get_ref<const std::string&>());
    if (masked.changed) value = std::move(masked.text);
  } else if (value.is_structured()) {
    // Goes down into array elements and object values, changing them in place; numbers, booleans
    // and null need no masking and are passed over.
    for (auto& element : value) mask_strings(element);
  }
}

}  // namespace

asio::awaitable<Result<Json>> call_tool(std::string name, Json arguments, events::EventSink& sink) {
  // Arguments that are not an object have no keys: every argument is absent.
  if (!arguments.is_object()) arguments = Json::object();
  ToolOutcome outcome = co_await run_tool(name, arguments, sink);
  // Error texts are masked as well, since they can repeat text from the arguments, as "no tool "
  // does with the name. Masking here, after the tool has run, covers all tools at once, so a new
  // tool body needs no masking of its own.
  if (!outcome) co_return std::unexpected(store::mask_secret_values(outcome.error()).text);
  mask_strings(*outcome);
  co_return outcome;
}

}  // namespace nolm::mcp::tools
