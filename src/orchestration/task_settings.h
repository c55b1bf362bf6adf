#pragma once
// The settings of a new task session that come from the request and from
// the session that starts it: who that session is and how deep it sits,
// the harness, project, effort and fast flag.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "dispatch/nested_args.h"
#include "orchestration/permission_modes.h"
#include "records/effort.h"
#include "records/harness_kind.h"
#include "records/session_index_item.h"

namespace nolm::orchestration {

namespace asio = boost::asio;

// The parent sessions above a session: 0, 1, or 2 for two or more.
asio::awaitable<Result<uint32_t>> session_depth(records::SessionIndexItem session);

struct CallingSession {
  records::SessionIndexItem session;
  uint32_t depth = 0;
};
// The session `id` names, with its depth; "no session {}" for an unknown id.
asio::awaitable<Result<std::optional<CallingSession>>> calling_session(
    std::optional<std::string> id);
// The session of another machine that passed the request on, as it stands
// (its session is not in this index), else the session `id` names here.
asio::awaitable<Result<std::optional<CallingSession>>> calling_session(
    std::optional<std::string> id, const std::optional<dispatch::Caller>& remote);

// A session above a request, with whether it works for a bot.
struct Starter {
  CallingSession calling;
  bool for_bot = false;
};
asio::awaitable<Result<std::optional<Starter>>> starter_of(std::optional<std::string> id);
// The session of another machine that passed the request on, when there is
// one, else the session `id` names here. The remote one is taken as it
// stands: its session is not in this index.
asio::awaitable<Result<std::optional<Starter>>> starter_of(
    const std::optional<dispatch::Caller>& remote, std::optional<std::string> id);
std::optional<StartingSession> starting(const std::optional<Starter>& s);

// A spawned session may create sessions; those may not create more.
Result<> check_spawn_depth(const std::optional<CallingSession>& caller);

// The named harness, else the default, else claude_code.
Result<records::HarnessKind> task_harness(const std::optional<std::string>& requested,
                                          const std::optional<records::HarnessKind>& fallback);

// The requested path, else the calling session's project, made canonical
// when it can be.
asio::awaitable<Result<std::string>> require_project(
    std::optional<std::string> requested, std::optional<records::SessionIndexItem> caller);

// The named effort, else the calling session's when it runs the same harness.
Result<std::optional<records::Effort>> effort_for_request(
    const std::optional<std::string>& requested,
    const std::optional<records::SessionIndexItem>& caller, const records::HarnessKind& harness);

bool fast_for_request(std::optional<bool> requested,
                      const std::optional<records::SessionIndexItem>& caller,
                      const records::HarnessKind& harness);

}  // namespace nolm::orchestration
