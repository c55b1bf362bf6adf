#include "orchestration/session_requests.h"

#include "base/unicode.h"
#include "bots/reactions.h"
#include "engine/live_sessions.h"
#include "engine/recording.h"
#include "engine/worktree_removal.h"
#include "orchestration/answer.h"
#include "remote/session_summary.h"
#include "session_actions/session_commands.h"
#include "store/session_families.h"
#include "store/session_queries.h"
#include "store/session_updates.h"
#include "store/sessions_changed.h"

namespace nolm::orchestration {

namespace {

std::string no_session(const std::string& id) { return "no session " + id; }

// The session's entry, or "no session {}".
asio::awaitable<Result<records::SessionIndexItem>> require_session(std::string session_id) {
  auto entry_or = co_await store::find_session(session_id);
  auto entry = CO_TRY(std::move(entry_or));
  if (!entry) co_return std::unexpected(no_session(session_id));
  co_return std::move(*entry);
}

}  // namespace

asio::awaitable<Result<protocol::response::Session>> session_answer(std::string session_id) {
  auto entry_or = co_await require_session(std::move(session_id));
  auto entry = CO_TRY(std::move(entry_or));
  co_return protocol::response::Session{remote::summarize_session(entry)};
}

asio::awaitable<Result<std::optional<records::SessionIndexItem>>> lookup_optional_session(
    std::optional<std::string> session_id) {
  if (!session_id) co_return std::nullopt;
  auto entry_or = co_await require_session(std::move(*session_id));
  auto entry = CO_TRY(std::move(entry_or));
  co_return std::move(entry);
}

asio::awaitable<Result<protocol::response::Session>> settle_session(
    const protocol::SettleSession& req, events::EventSink& sink) {
  const std::string id = req.session_id;
  auto entry_or = co_await require_session(id);
  auto entry = CO_TRY(std::move(entry_or));
  const bool delete_worktree = req.settled && req.delete_worktree;
  if (req.settled) {
    const bool mid_turn = co_await engine::is_turn_running(id);
    if (mid_turn) {
      co_return std::unexpected("session " + id +
                                " is mid-turn — settle it once the turn finishes, or stop it "
                                "first");
    }
    if (delete_worktree && !entry.worktree_name) {
      co_return std::unexpected("session " + id + " has no worktree of its own to delete");
    }
  }
  store::SessionFlags flags{.archived = req.settled};
  CO_TRY_DISCARD(co_await session_actions::set_session_flags(id, flags, sink));

  if (delete_worktree) {
    auto removed = co_await engine::remove_session_worktree(id);
    // The settled flag went out with the flag change; a family that cannot
    // be read is the answer, before the removal's outcome.
    auto family_or = co_await store::session_family_ids(id);
    auto family = CO_TRY(std::move(family_or));
    std::vector<std::string> ids{id};
    ids.insert(ids.end(), family.begin(), family.end());
    co_await store::emit_sessions_changed(std::move(ids), sink);
    if (!removed) {
      co_return std::unexpected("settled, but the worktree was not deleted: " + removed.error());
    }
  }
  co_return co_await session_answer(id);
}

asio::awaitable<Result<protocol::response::Session>> detach_from_parent(
    const protocol::DetachSession& req, events::EventSink& sink) {
  const std::string id = req.session_id;
  auto entry_or = co_await require_session(id);
  auto entry = CO_TRY(std::move(entry_or));
  if (!entry.parent_session_id && !entry.adopted_by && !entry.hidden) {
    co_return std::unexpected("session " + id + " has no parent to detach from");
  }
  auto detached_or = co_await session_actions::detach_entry(id);
  auto detached = CO_TRY(std::move(detached_or));
  if (!detached) co_return std::unexpected(no_session(id));
  std::vector<std::string> changed{id};
  co_await store::emit_sessions_changed(std::move(changed), sink);
  co_return co_await session_answer(id);
}

asio::awaitable<protocol::Response> handle_request(RequestContext& ctx,
                                                   const protocol::RenameSession& req) {
  auto renamed = co_await session_actions::rename_session(req.session_id, req.title, ctx.sink);
  if (!renamed) co_return protocol::response::Error{renamed.error()};
  auto result = co_await session_answer(req.session_id);
  co_return answer_of(std::move(result));
}

asio::awaitable<protocol::Response> handle_request(RequestContext& ctx,
                                                   const protocol::StopSession& req) {
  auto stopped = co_await session_actions::stop_session_command(req.session_id, ctx.sink);
  if (!stopped) co_return protocol::response::Error{stopped.error()};
  auto result = co_await session_answer(req.session_id);
  co_return answer_of(std::move(result));
}

asio::awaitable<protocol::Response> handle_request(RequestContext& ctx,
                                                   const protocol::SettleSession& req) {
  auto result = co_await settle_session(req, ctx.sink);
  co_return answer_of(std::move(result));
}

asio::awaitable<protocol::Response> handle_request(RequestContext& ctx,
                                                   const protocol::SetAside& req) {
  store::SessionFlags flags{.aside = req.aside};
  auto changed = co_await session_actions::set_session_flags(req.session_id, flags, ctx.sink);
  if (!changed) co_return protocol::response::Error{changed.error()};
  auto result = co_await session_answer(req.session_id);
  co_return answer_of(std::move(result));
}

asio::awaitable<protocol::Response> handle_request(RequestContext& ctx,
                                                   const protocol::SetNeed& req) {
  std::string_view need = trim_white_space(req.need);
  std::optional<std::string> text;
  if (!need.empty()) text = std::string(need);
  auto changed = co_await store::set_session_need(req.session_id, std::move(text));
  if (!changed) co_return protocol::response::Error{changed.error()};
  if (!*changed) co_return protocol::response::Error{no_session(req.session_id)};
  std::vector<std::string> ids{req.session_id};
  co_await store::emit_sessions_changed(std::move(ids), ctx.sink);
  auto result = co_await session_answer(req.session_id);
  co_return answer_of(std::move(result));
}

asio::awaitable<protocol::Response> handle_request(RequestContext& ctx,
                                                   const protocol::DetachSession& req) {
  auto result = co_await detach_from_parent(req, ctx.sink);
  co_return answer_of(std::move(result));
}

asio::awaitable<protocol::Response> handle_request(RequestContext& ctx,
                                                   const protocol::React& req) {
  auto entry = co_await require_session(req.session_id);
  if (!entry) co_return protocol::response::Error{entry.error()};
  auto reaction = co_await bots::react_from_agent(entry->session_id, entry->cwd, req.emoji);
  if (!reaction) co_return protocol::response::Error{reaction.error()};
  protocol::response::Reacted answer{reaction->emoji};
  records::AgentEventPayload payload = std::move(*reaction);
  auto recorded =
      co_await engine::record_agent_event(entry->session_id, entry->harness, payload, ctx.sink);
  if (!recorded) co_return protocol::response::Error{recorded.error()};
  co_return answer;
}

}  // namespace nolm::orchestration
