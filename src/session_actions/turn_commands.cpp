/*
 * Carries out actions on a stored or running session. The two that touch the live agent,
 * cancel_queued and stop_task, take the slot's lock before they look at the agent and hold it
 * until their last await is done. The other two, switch_agent and worktree_disposition, start from
 * the stored session record and hand the work to the engine or to git. Errors pass up through
 * CO_TRY, which ends the coroutine at the first failure.
 */
#include "session_actions/turn_commands.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "engine/harness_models.h"
#include "engine/harness_switch.h"
#include "engine/live_sessions.h"
#include "harness/claude_code/control.h"
#include "harness/grok/session.h"
#include "store/session_index.h"

namespace nolm::session_actions {

namespace {

// Given to each request separately, so a stop that needs both the kill and the cancel can wait for
// two such spans.
constexpr auto kAgentReplyLimit = std::chrono::seconds(30);

// The caller holds the slot's lock across both requests, which keeps the agent behind `rpc` in
// place while this coroutine is suspended.
asio::awaitable<Result<>> stop_grok_task(const engine::GrokLink& link,
                                         const std::string& session_id, std::string task_id) {
  if (!link.agent) co_return std::unexpected("no running session " + session_id);
  codex::RpcClient& rpc = link.agent->rpc;
  // Built before the co_await: g++ 12 frees an initialiser list inside one.
  nlohmann::json kill_params = {{"sessionId", link.agent->session_id}, {"taskId", task_id}};
  auto killed_or =
      co_await rpc.request("_x.ai/task/kill", std::move(kill_params), kAgentReplyLimit);
  auto killed = CO_TRY(std::move(killed_or));
  // Only the "not_found" outcome leads on to the cancel; every other reply without an error counts
  // as a finished stop.
  if (!task_not_found(killed)) co_return Result<>{};
  // Not one of its tasks: the id may name a subagent.
  nlohmann::json cancel_params = {{"subagentId", task_id}};
  CO_TRY_DISCARD(
      co_await rpc.request("_x.ai/subagent/cancel", std::move(cancel_params), kAgentReplyLimit));
  co_return Result<>{};
}

}  // namespace

asio::awaitable<Result<>> switch_agent(std::string session_id, records::HarnessKind harness,
                                       std::string model, std::optional<records::Effort> effort,
                                       records::ApprovalPolicy permission_mode, bool fast,
                                       events::EventSink& sink) {
  auto found_or = co_await store::find_session(session_id);
  auto found = CO_TRY(std::move(found_or));
  if (!found) co_return std::unexpected("no session " + session_id);
  // Already there: the model and settings given with it are not applied.
  if (found->harness == harness) co_return Result<>{};
  // A model of another agent stops the move before anything changes.
  CO_TRY_DISCARD(co_await engine::resolve_model(harness, model));
  // The id is moved only here, since the lookup and its error text above still need it.
  CO_TRY_DISCARD(co_await engine::switch_harness(std::move(session_id), std::move(harness),
                                                 std::move(model), effort, permission_mode, fast,
                                                 sink));
  co_return Result<>{};
}

asio::awaitable<std::optional<engine::QueuedMessage>> cancel_queued(std::string session_id,
                                                                    events::EventSink& sink) {
  auto slot = co_await engine::live_session(session_id);
  if (!slot) co_return std::nullopt;
  // Held to the end, so no send or start of the session comes between the
  // look at its agent and the message taken back.
  auto guard = co_await (*slot)->lock.lock();
  // A slot can exist with no agent in it, so this is checked apart from the slot itself, and under
  // the lock.
  if (!(*slot)->agent) co_return std::nullopt;
  co_return co_await engine::take_back_last_visible(*(*slot)->agent, sink);
}

asio::awaitable<Result<git::WorktreeDisposition>> worktree_disposition(std::string session_id) {
  auto found_or = co_await store::find_session(std::move(session_id));
  auto found = CO_TRY(std::move(found_or));
  // A failed lookup has already returned its error above; these cases are a success with an empty
  // disposition.
  if (!found || !found->worktree_name || found->worktree_removed)
    co_return git::WorktreeDisposition{};
  co_return co_await git::worktree_disposition(found->project_path, found->cwd);
}

// True for {"result":{"outcome":"not_found"}}; a missing path, a non-string outcome or a reply
// that is no object gives false, without throwing.
bool task_not_found(const nlohmann::json& kill_result) {
  static const nlohmann::json::json_pointer kOutcome("/result/outcome");
  if (!kill_result.is_object() || !kill_result.contains(kOutcome)) return false;
  const nlohmann::json& outcome = kill_result.at(kOutcome);
  return outcome.is_string() && outcome.get_ref<const std::string&>() == "not_found";
}

asio::awaitable<Result<>> stop_task(std::string session_id, std::string task_id) {
  // Declared before the guard, so the guard is released first and the slot outlives its own lock.
  engine::LiveSession slot = co_await engine::live_slot(session_id);
  auto guard = co_await engine::lock_slot_or_kill(*slot);
  auto running = CO_TRY(engine::require_running_session(slot->agent, session_id));
  // Grok takes the stop as a request with a reply; the harness control below is a single line
  // written to the agent.
  if (const auto* grok = std::get_if<engine::GrokLink>(&running->link))
    co_return co_await stop_grok_task(*grok, session_id, std::move(task_id));
  auto writer = CO_TRY(engine::require_harness_control(running->link));
  std::string line =
      claude_code::control_envelope(claude_code::control::StopTask{std::move(task_id)}).line;
  co_return co_await engine::write_or_kill(*slot, writer, std::move(line));
}

}  // namespace nolm::session_actions
