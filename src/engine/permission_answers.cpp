#include "engine/permission_answers.h"

#include "engine/codex_session.h"
#include "engine/live_sessions.h"
#include "engine/pi_session.h"
#include "engine/recording.h"
#include "engine/turn_memory.h"
#include "harness/claude_code/permissions.h"
#include "harness/codex/acp.h"
#include "harness/codex/rpc.h"
#include "harness/grok/requests.h"
#include "harness/opencode/questions.h"

namespace nolm::engine {

namespace {

using claude_code::PendingOption;
using claude_code::PendingPermission;

constexpr std::string_view kNotWired = "this control is not wired for this harness";

// The running agent of a session, its slot locked: the lock is held until the
// decision is shown, so nothing else happens in the session between the
// card's answer reaching the agent and the card closing.
struct Answering {
  LiveSession slot;
  runtime::AsyncMutex::Guard guard;
  RunningAgent* agent = nullptr;
};

asio::awaitable<Result<Answering>> answering(const std::string& session_id) {
  auto slot = co_await live_session(session_id);
  if (!slot) co_return std::unexpected("no running session " + session_id);
  auto guard = co_await (*slot)->lock.lock();
  auto agent = CO_TRY(require_running_session((*slot)->agent, session_id));
  co_return Answering{*slot, std::move(guard), agent};
}

// A line to a Claude Code agent under the held slot: an agent that stops
// reading is ended rather than keeping the slot locked.
asio::awaitable<Result<>> send_claude_answer(Answering& at, std::string line) {
  auto writer = CO_TRY(require_harness_control(at.agent->link));
  co_return co_await write_or_kill(*at.slot, writer, std::move(line));
}

// The client of an agent-protocol agent whose entry names a JSON-RPC id.
const codex::RpcClient* acp_client(const AgentLink& link, const PendingPermission& entry) {
  if (!codex::acp_reply_id(entry)) return nullptr;
  const AcpClient* client = std::visit(
      [](const auto& l) -> const AcpClient* {
        if constexpr (requires { l.acp; }) {
          return &l.acp;
        } else {
          return nullptr;
        }
      },
      link);
  return client && *client ? client->get() : nullptr;
}

// The result that answers an agent-protocol question card, by harness.
std::optional<nlohmann::json> acp_questions_result(
    HarnessKind harness, const PendingPermission& entry,
    const std::map<std::string, std::string>& answers) {
  switch (harness.kind()) {
    case HarnessKind::Kind::OpenCode:
      return opencode::opencode_questions_reply(entry.form, answers);
    case HarnessKind::Kind::Grok:
      return grok::grok_questions_reply(answers);
    default:
      return std::nullopt;
  }
}

// Shown, not logged; numbered from the running agent's counter under the
// slot the caller holds.
asio::awaitable<Result<>> decided(const std::string& session_id, const Answering& at,
                                  records::PermissionDecided decision, events::EventSink& sink) {
  records::AgentEventPayload payload = std::move(decision);
  note_agent_reaction(session_id, payload);
  auto event = records::new_agent_event(session_id, at.agent->harness, 0, std::nullopt,
                                        std::nullopt, std::move(payload));
  CO_TRY_DISCARD(co_await record_numbered(at.agent->next_seq, std::move(event), sink));
  co_return Result<>();
}

}  // namespace

asio::awaitable<Result<>> respond_permission(std::string session_id, std::string request_id,
                                             std::string option_id, events::EventSink& sink) {
  auto at_or = co_await answering(session_id);
  auto at = CO_TRY(std::move(at_or));
  const HarnessKind harness = at.agent->harness;
  const PendingCell pending = at.agent->pending;
  const AgentLink& link = at.agent->link;
  PendingPermission entry;
  PendingOption chosen;
  {
    std::lock_guard guard(pending->mutex);
    auto it = pending->entries.find(request_id);
    if (it == pending->entries.end())
      co_return std::unexpected("no pending permission request " + request_id);
    auto option = it->second.options.find(option_id);
    if (option == it->second.options.end())
      co_return std::unexpected("unknown permission option " + option_id);
    chosen = option->second;
    entry = std::move(it->second);
    pending->entries.erase(it);
  }
  // An answer that does not reach the agent leaves the card answerable: the
  // agent still waits for one.
  Result<> sent;
  if (const auto* codex = std::get_if<CodexLink>(&link)) {
    sent = answer_codex_approval(*codex, entry, chosen);
  } else if (const auto* client = acp_client(link, entry)) {
    if (chosen.decision) {
      sent = client->respond(*codex::acp_reply_id(entry), *chosen.decision);
    } else {
      sent = std::unexpected(std::string("this option carries no outcome to send"));
    }
  } else if (harness.kind() == HarnessKind::Kind::ClaudeCode) {
    sent = co_await send_claude_answer(
        at, claude_code::claude_option_response(request_id, entry, chosen));
  } else {
    sent = std::unexpected(std::string(kNotWired));
  }
  if (!sent) {
    pending->insert(request_id, std::move(entry));
    co_return std::unexpected(sent.error());
  }
  records::PermissionDecided decision{.request_id = request_id,
                                      .tool_use_id = entry.tool_use_id,
                                      .behavior = chosen.option.behavior,
                                      .label = chosen.option.label,
                                      .automatic = false};
  co_return co_await decided(session_id, at, std::move(decision), sink);
}

asio::awaitable<Result<>> answer_questions(std::string session_id, std::string request_id,
                                           std::map<std::string, std::string> answers,
                                           events::EventSink& sink) {
  // A pi dialog is answered through pi's desk, which shows its own closing.
  if (auto desk = pi::find_pi_desk(session_id)) {
    co_return co_await pi::answer_pi_permission(*desk, request_id, answers);
  }
  auto at_or = co_await answering(session_id);
  auto at = CO_TRY(std::move(at_or));
  const HarnessKind harness = at.agent->harness;
  const PendingCell pending = at.agent->pending;
  // A pi agent whose desk is gone can be answered no more; its card stays.
  if (harness.kind() == HarnessKind::Kind::Pi)
    co_return std::unexpected(std::string("that pi session is no longer running"));
  auto entry = pending->take(request_id);
  if (!entry) co_return std::unexpected("no pending permission request " + request_id);
  // Answers either reach the agent or fail with the card kept: a harness
  // that cannot take them (Codex and fx ask no questions) is not told "done".
  Result<> sent = std::unexpected(std::string(kNotWired));
  if (harness.kind() == HarnessKind::Kind::ClaudeCode) {
    sent = co_await send_claude_answer(
        at, claude_code::claude_answers_response(request_id, *entry, answers));
  } else if (const auto* client = acp_client(at.agent->link, *entry)) {
    if (auto result = acp_questions_result(harness, *entry, answers)) {
      sent = client->respond(*codex::acp_reply_id(*entry), std::move(*result));
    }
  }
  if (!sent) {
    pending->insert(request_id, std::move(*entry));
    co_return std::unexpected(sent.error());
  }
  records::PermissionDecided decision{.request_id = request_id,
                                      .tool_use_id = entry->tool_use_id,
                                      .behavior = records::PermissionBehavior::Allow,
                                      .label = answers.empty() ? "Skipped" : "Answered",
                                      .automatic = false};
  co_return co_await decided(session_id, at, std::move(decision), sink);
}

}  // namespace nolm::engine
