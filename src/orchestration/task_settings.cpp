/*
 * Works out what a new task session takes from its request and what it inherits from the session
 * that starts it. calling_session finds the starter and its depth, starter_of adds whether it
 * works for a bot, and check_spawn_depth refuses a starter that sits too deep. The remaining
 * functions share one order: an explicit request wins, then the caller or a default. Lookup errors
 * are passed up, while having no caller is a valid, empty result.
 */
#include "orchestration/task_settings.h"

#include "bots/bot_lookups.h"
#include "json/error.h"
#include "platform/canonical_path.h"
#include "store/session_queries.h"

namespace nolm::orchestration {

using records::HarnessKind;
using records::SessionIndexItem;

// Counts parent links, not parents found: a session whose parent is missing from the index still
// has depth 1. For a chain A, B, C, D, asking for D counts C, reads it, counts B and stops at 2.
// The cap also ends the loop if parent links form a circle.
asio::awaitable<Result<uint32_t>> session_depth(SessionIndexItem session) {
  std::optional<std::string> at = session.parent_session_id;
  uint32_t count = 0;
  while (at) {
    ++count;
    // Two is as deep as the rule needs: the grandparent is never read.
    if (count > 1) break;
    auto found_or = co_await store::find_session(*at);
    auto found = CO_TRY(std::move(found_or));
    if (!found) break;
    at = found->parent_session_id;
  }
  co_return count;
}

asio::awaitable<Result<std::optional<CallingSession>>> calling_session(
    std::optional<std::string> id) {
  // No id means no caller and is no error, unlike an id that matches no session.
  if (!id) co_return std::nullopt;
  auto found_or = co_await store::find_session(*id);
  auto found = CO_TRY(std::move(found_or));
  if (!found) co_return std::unexpected("no session " + *id);
  auto depth_or = co_await session_depth(*found);
  auto depth = CO_TRY(std::move(depth_or));
  co_return CallingSession{std::move(*found), depth};
}

asio::awaitable<Result<std::optional<CallingSession>>> calling_session(
    std::optional<std::string> id, const std::optional<dispatch::Caller>& remote) {
  // When remote is set, id is ignored and the depth is taken as reported, so it is not capped at 2
  // here.
  if (!remote) co_return co_await calling_session(std::move(id));
  co_return CallingSession{remote->session, static_cast<uint32_t>(remote->depth)};
}

asio::awaitable<Result<std::optional<Starter>>> starter_of(std::optional<std::string> id) {
  auto calling_or = co_await calling_session(std::move(id));
  auto calling = CO_TRY(std::move(calling_or));
  if (!calling) co_return std::nullopt;
  // Has to come before the return, which moves the session out of calling.
  const bool for_bot = co_await bots::task_bot(calling->session);
  co_return Starter{std::move(*calling), for_bot};
}

// The arguments come in the opposite order to calling_session.
asio::awaitable<Result<std::optional<Starter>>> starter_of(
    const std::optional<dispatch::Caller>& remote, std::optional<std::string> id) {
  if (!remote) co_return co_await starter_of(std::move(id));
  auto calling_or = co_await calling_session(std::move(id), remote);
  auto calling = CO_TRY(std::move(calling_or));
  // The other machine's word that it works for a bot counts; without it, the
  // calling session may still be under a bot of this machine.
  const bool for_bot = remote->bot_tree || co_await bots::task_bot(calling->session);
  co_return Starter{std::move(*calling), for_bot};
}

std::optional<StartingSession> starting(const std::optional<Starter>& s) {
  if (!s) return std::nullopt;
  return StartingSession{s->calling.session.permission_mode, s->for_bot};
}

Result<> check_spawn_depth(const std::optional<CallingSession>& caller) {
  // Depths 0 and 1 pass, 2 and above are refused. session_depth may therefore stop at 2 without
  // changing the result.
  if (!caller || caller->depth <= 1) return {};
  return std::unexpected("this session is " + std::to_string(caller->depth) +
                         " levels deep already \u2014 a spawned session may create sessions, but "
                         "those may not create more. Ask the user to start the next batch from a "
                         "top-level session.");
}

Result<HarnessKind> task_harness(const std::optional<std::string>& requested,
                                 const std::optional<HarnessKind>& fallback) {
  // The fallback applies only when no harness was named; an unknown name is an error and is not
  // replaced by the default.
  if (!requested) return fallback.value_or(HarnessKind::Kind::ClaudeCode);
  auto kind = HarnessKind::from_id(*requested);
  if (!kind.is_unknown()) return kind;
  std::string out = "unknown harness ";
  json::append_debug_quoted(out, *requested);
  out += " \u2014 try claude_code, codex, pi, fx, grok, opencode";
  return std::unexpected(out);
}

asio::awaitable<Result<std::string>> require_project(std::optional<std::string> requested,
                                                     std::optional<SessionIndexItem> caller) {
  std::optional<std::string> path = requested;
  if (!path && caller) path = caller->project_path;
  if (!path)
    co_return std::unexpected(std::string(
        "no project to create the session in \u2014 pass --project, or run this from inside a "
        "repo"));
  auto canonical = co_await platform::canonicalize_path(*path);
  // A path that cannot be made canonical is returned as given, so success does not prove that the
  // folder exists.
  co_return canonical ? canonical->string() : *path;
}

Result<std::optional<records::Effort>> effort_for_request(
    const std::optional<std::string>& requested, const std::optional<SessionIndexItem>& caller,
    const HarnessKind& harness) {
  if (requested) {
    records::Effort effort{};
    if (!json::Codec<records::Effort>::from_name(*requested, effort))
      return std::unexpected("unknown effort " + *requested +
                             " \u2014 try low, medium, high, xhigh, max or ultra");
    return effort;
  }
  // If the caller runs codex at high effort, a new codex task gets high, while a pi task gets no
  // effort set.
  if (caller && caller->harness == harness) return caller->effort;
  return std::nullopt;
}

bool fast_for_request(std::optional<bool> requested, const std::optional<SessionIndexItem>& caller,
                      const HarnessKind& harness) {
  // Tests whether a value was given, not what it is, so an explicit false overrides a caller that
  // has fast on.
  if (requested) return *requested;
  return caller && caller->harness == harness && caller->fast;
}

}  // namespace nolm::orchestration
