/*
 * Asks the fx program for a subagent's saved conversation and rebuilds it as a list of agent
 * events. fx_subagent_events checks the name, looks up the session, runs fx with a time limit and
 * parses what it prints. fx_history_events then walks the turns in order; within a turn come the
 * user's message, the text and tool calls of each step, and last the turn's own text. A History
 * object carries the growing list through that walk. Failures before the walk come back as error
 * text, while odd shapes within the document are skipped.
 */
#include "harness/fx/subagents.h"

#include <chrono>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "base/time.h"
#include "base/unicode.h"
#include "base/uuid.h"
#include "harness/acp_tools.h"
#include "harness/binpath.h"
#include "harness/fx/mapper.h"
#include "harness/program_run.h"
#include "harness/tool_command.h"
#include "store/session_queries.h"

namespace nolm::fx {

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr auto kReadLimit = 20s;

// A key of an object when it holds a value of the wanted kind.
const json* member(const json& object, std::string_view key) {
  // This helper and the two below return pointers into the caller's JSON and copy nothing, so the
  // document must outlive them unchanged.
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}
const std::string* text_at(const json& object, std::string_view key) {
  const json* value = member(object, key);
  return value && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}
const json::array_t* list_at(const json& object, std::string_view key) {
  const json* value = member(object, key);
  return value && value->is_array() ? &value->get_ref<const json::array_t&>() : nullptr;
}

// Names are matched exactly; an unlisted one, like the "tool" that map_call puts in for a missing
// name, becomes Other.
records::ToolType tool_type_named(std::string_view tool) {
  using records::ToolType;
  if (tool == "shell") return ToolType::Shell;
  if (tool == "read_file") return ToolType::FileRead;
  if (tool == "write_file" || tool == "edit_file") return ToolType::FileEdit;
  if (tool == "glob_files" || tool == "grep_files") return ToolType::Search;
  if (tool == "web_fetch") return ToolType::Web;
  if (tool == "subagent") return ToolType::SubagentSpawn;
  return ToolType::Other;
}

bool is_blank(const std::string& text) { return trim_white_space(text).empty(); }

struct History {
  // A reference, so a History must not outlive the string it was made from.
  const std::string& session_id;
  std::vector<records::AgentEvent> events;

  void emit(records::AgentEventPayload payload) {
    records::AgentEvent event;
    event.id = to_string(new_uuid_v4());
    event.session_id = session_id;
    event.harness = records::HarnessKind::Kind::Fx;
    // Read before the push below, so the number equals the event's index in the list.
    event.seq = events.size();
    // This is the time of the reading, not the time when the subagent acted.
    event.ts = now_rfc3339();
    event.payload = std::move(payload);
    events.push_back(std::move(event));
  }
  void assistant(const json& holder) {
    const std::string* text = text_at(holder, "assistant");
    // Text of white space alone gives no event; other text is passed on untrimmed.
    if (!text || is_blank(*text)) return;
    records::AssistantText said;
    said.text = *text;
    emit(std::move(said));
  }
};

records::ToolResult result_of(const json& result, bool shell) {
  records::ToolResult out;
  // An "output" text wins over "preview" even when it is empty, because the test is for presence.
  if (const std::string* output = text_at(result, "output")) {
    out.text = *output;
  } else if (const std::string* preview = text_at(result, "preview")) {
    out.text = *preview;
  }
  if (shell) {
    // With the last argument false, bad input gives a discarded value instead of an exception, and
    // the text then stays as it came. The parsed value owns its strings, so out.text can be
    // overwritten from it.
    json parsed = json::parse(out.text, nullptr, false);
    if (!parsed.is_discarded()) {
      if (const std::string* printed = text_at(parsed, "output_delta")) out.text = *printed;
      if (const json* code = member(parsed, "exit_code"); code && code->is_number_integer()) {
        // Its low 32 bits, read as signed.
        auto bits = code->is_number_unsigned() ? static_cast<uint32_t>(code->get<uint64_t>())
                                               : static_cast<uint32_t>(code->get<int64_t>());
        // An exit code of 4294967295 becomes -1, the same as a plain -1 does; small codes such as
        // 2 are unchanged.
        out.exit_code = static_cast<int32_t>(bits);
      }
      if (const json* ms = member(parsed, "duration_ms"); ms && ms->is_number_unsigned()) {
        out.duration_ms = ms->get<uint64_t>();
      }
    }
  }
  const std::string* status = text_at(result, "status");
  // A result without a status text counts as a success.
  out.is_error = status && *status != "success";
  return out;
}

// Emits one start and at most one completion. The results are searched for the first whose
// "tool_call_id" equals this call's id, and a call without a match stays started only.
void map_call(History& h, const json& call, const json::array_t* results) {
  const std::string* id_text = text_at(call, "id");
  std::string id = id_text ? *id_text : std::string();
  const std::string* tool_text = text_at(call, "tool");
  std::string tool = tool_text ? *tool_text : std::string("tool");
  std::optional<json> arguments;
  if (const std::string* raw = text_at(call, "arguments_json")) {
    json parsed = json::parse(*raw, nullptr, false);
    // Arguments that are absent or do not parse stay none, and the start event is emitted all the
    // same.
    if (!parsed.is_discarded()) arguments = std::move(parsed);
  }
  bool shell = tool == "shell";
  auto kind = shell ? harness::ToolKind::Execute : harness::ToolKind::Other;
  h.emit(records::ToolCallStarted{.call_id = id,
                                  .name = tool,
                                  .tool_type = tool_type_named(tool),
                                  .input = fx_tool_input(arguments, kind),
                                  .raw_input = std::nullopt,
                                  .title = std::nullopt});
  if (!results) return;
  for (const auto& result : *results) {
    const std::string* answers = text_at(result, "tool_call_id");
    if (!answers || *answers != id) continue;
    h.emit(records::ToolCallCompleted{.call_id = id, .result = result_of(result, shell)});
    return;
  }
}

}  // namespace

bool is_fx_subagent_name(std::string_view agent) {
  if (agent.starts_with('-')) return false;
  if (agent.find_first_of("/\\") != std::string_view::npos) return false;
  if (agent.find("..") != std::string_view::npos) return false;
  // The unsigned type matters: where char is signed, bytes from 0x80 up would be negative and fail
  // the first test, which would refuse names with non-ASCII UTF-8 letters.
  for (unsigned char c : agent) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

std::vector<records::AgentEvent> fx_history_events(const json& document,
                                                   const std::string& session_id) {
  History h{session_id, {}};
  const json::array_t* turns = list_at(document, "history");
  if (!turns) return {};
  for (const auto& turn : *turns) {
    if (const json* user = member(turn, "user")) {
      const std::string* text = text_at(*user, "text");
      // Only a truly empty user text is skipped; unlike assistant text, white space alone is kept.
      if (text && !text->empty()) {
        records::UserMessage message;
        message.text = *text;
        h.emit(std::move(message));
      }
    }
    const json* execution = member(turn, "execution");
    if (const json::array_t* steps = execution ? list_at(*execution, "tool_steps") : nullptr) {
      for (const auto& step : *steps) {
        h.assistant(step);
        const json::array_t* calls = list_at(step, "tool_calls");
        // The step's text has already been emitted, so a step without calls still leaves its
        // trace.
        if (!calls) continue;
        const json::array_t* results = list_at(step, "tool_results");
        for (const auto& call : *calls) map_call(h, call, results);
      }
    }
    // The turn object has an "assistant" text of its own, told after those of its steps.
    h.assistant(turn);
  }
  // The explicit move is needed because returning a member of a local would otherwise copy the
  // whole list.
  return std::move(h.events);
}

// Both strings are taken by value so that they live in the coroutine's frame across its waits;
// references could dangle by then.
asio::awaitable<Result<std::vector<records::AgentEvent>>> fx_subagent_events(std::string session_id,
                                                                             std::string agent) {
  // The name lands inside a path-like argument of fx's command line.
  if (!is_fx_subagent_name(agent)) {
    co_return std::unexpected(std::string("that is not a subagent name fx gives"));
  }
  auto found_or = co_await store::find_session(session_id);
  auto found = CO_TRY(std::move(found_or));
  if (!found) co_return std::unexpected(std::string("This session is gone."));
  const records::SessionIndexItem& entry = *found;
  // A session "s1" without a thread id, asked about agent "a", is looked up in fx as "s1/a"; with
  // thread id "t9" it is "t9/a".
  std::string conversation = entry.thread_id ? *entry.thread_id : session_id;

  auto program = co_await harness::find_fx();
  runtime::Command command = harness::agent_command(program);
  command.argv.push_back("session");
  command.argv.push_back(conversation + "/" + agent);
  command.argv.push_back("--json");
  command.cwd = entry.cwd;
  auto run = co_await harness::run_program(std::move(command), kReadLimit);
  // The output is looked at only after the run has finished; the other two ends return here.
  switch (run.end) {
    case harness::ProgramRun::End::timed_out:
      co_return std::unexpected(std::string("fx took too long to read the subagent"));
    case harness::ProgramRun::End::failed:
      co_return std::unexpected(with_cause("couldn't run fx to read the subagent", run.error));
    case harness::ProgramRun::End::finished:
      break;
  }
  // A finished run can still report failure through its exit status; what it wrote to stderr is
  // then added to the message.
  if (!run.output.status.success()) {
    std::string said(trim_white_space(utf8_lossy(run.output.stderr_text)));
    co_return std::unexpected("fx has nothing saved for " + agent + " yet. " + said);
  }
  json document = json::parse(run.output.stdout_text, nullptr, false);
  if (document.is_discarded()) {
    co_return std::unexpected(std::string("fx answered with something else"));
  }
  // The events carry the id of the session that was asked about, even when fx was queried by the
  // thread id.
  co_return fx_history_events(document, session_id);
}

}  // namespace nolm::fx
