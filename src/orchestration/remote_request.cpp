/*
 * Looks up on this machine what a request refers to by session id or path, before the request
 * leaves for another one. prepare_remote_request branches on the request's type, edits the payload
 * in place, fills origin, caller and sender beside it, and then writes the edited request as a
 * line. The order inside a branch matters: the calling session is found first, because the project
 * may fall back to that session's project, and the base and origin are worked out from the
 * project. A failed session lookup ends the preparation with its error; a request of a type
 * without a branch is written as it came.
 */
#include "orchestration/remote_request.h"

#include <nlohmann/json.hpp>

#include "bots/bot_lookups.h"
#include "git/repo_queries.h"
#include "orchestration/bot_folders.h"
#include "orchestration/listings.h"
#include "orchestration/message_sender.h"
#include "orchestration/task_settings.h"
#include "protocol/request_envelope.h"
#include "runtime/blocking.h"
#include "session_actions/session_base.h"
#include "shared/endpoint.h"
#include "store/session_queries.h"

namespace nolm::orchestration {

namespace {

namespace p = protocol;
using records::SessionIndexItem;

asio::awaitable<Result<std::optional<SessionIndexItem>>> named_session(
    const std::optional<std::string>& id) {
  // No id is a success with an empty value, while an id that matches no session is an error.
  // Callers may therefore read an empty result as "nobody asked from a session".
  if (!id) co_return std::optional<SessionIndexItem>{};
  auto found_or = co_await store::find_session(*id);
  auto found = CO_TRY(std::move(found_or));
  if (!found) co_return std::unexpected("no session " + *id);
  co_return std::move(found);
}

// The given path, else the calling session's project; canonical where it can be.
asio::awaitable<std::optional<std::string>> resolve_project(
    const std::optional<std::string>& path, const std::optional<SessionIndexItem>& calling) {
  std::optional<std::string> chosen = path;
  // A session with an empty project path counts as having none, so the result is then absent
  // rather than an empty path.
  if (!chosen && calling && !calling->project_path.empty()) chosen = calling->project_path;
  if (!chosen) co_return std::nullopt;
  co_return co_await project_key(*chosen);
}

asio::awaitable<std::optional<std::string>> origin_of(const std::optional<std::string>& project) {
  if (!project) co_return std::nullopt;
  co_return co_await git::repo_slug(*project);
}

asio::awaitable<std::optional<records::MessageSender>> sender_here(
    std::optional<std::string> from) {
  auto sender = co_await build_message_sender(std::move(from));
  // Without a sender there is nothing to put a machine name on, so the name is not looked up.
  if (!sender) co_return sender;
  auto name = co_await runtime::spawn_blocking([] { return shared::machine_display_name(); });
  sender->machine = name ? std::move(*name) : std::string("another machine");
  co_return sender;
}

// The fields of list_sessions and list_shares, one payload shape.
p::ListSessions* listing_fields(p::Request& request) {
  if (auto* r = std::get_if<p::ListSessions>(&request)) return r;
  if (auto* r = std::get_if<p::ListShares>(&request)) return r;
  return nullptr;
}

}  // namespace

nlohmann::json remote_request_json(const RemoteRequest& r) {
  nlohmann::json out = {
      {"line", r.line},
      {"origin", r.origin ? nlohmann::json(*r.origin) : nlohmann::json(nullptr)},
      {"caller", r.caller ? json::to_json(*r.caller) : nlohmann::json(nullptr)},
      {"sender", r.sender ? json::to_json(*r.sender) : nlohmann::json(nullptr)},
  };
  if (r.ask) out["ask"] = *r.ask;
  return out;
}

asio::awaitable<Result<std::optional<RemoteCaller>>> caller_record(
    std::optional<SessionIndexItem> session) {
  if (!session) co_return std::nullopt;
  auto depth_or = co_await session_depth(*session);
  auto depth = CO_TRY(std::move(depth_or));
  // Depth and bot membership are both read from the session before it is moved into the record.
  const bool bot_tree = co_await bots::task_bot(*session);
  co_return RemoteCaller{std::move(*session), depth, bot_tree};
}

asio::awaitable<Result<std::pair<std::optional<std::string>, bool>>> base_for_machine(
    std::optional<std::string> base, std::optional<std::string> project) {
  using Out = std::pair<std::optional<std::string>, bool>;
  if (!base || !project) {
    // Read before the move below. Without a project, "main" goes out as {"main", true}, and a
    // missing base as {none, false}.
    const bool given = base.has_value();
    co_return Out{std::move(base), given};
  }
  auto session_or = co_await store::find_session(*base);
  auto session = CO_TRY(std::move(session_or));
  // A base that is no session id here is passed on as written and may be taken as a branch; only a
  // session of this machine is replaced by its ref.
  if (!session) co_return Out{std::move(base), true};
  auto resolved_or = co_await session_actions::resolve_base(*base, *project);
  auto resolved = CO_TRY(std::move(resolved_or));
  co_return Out{resolved.ref, false};
}

asio::awaitable<Result<RemoteRequest>> prepare_remote_request(p::Request request) {
  RemoteRequest out;
  if (auto* r = std::get_if<p::CreateSession>(&request)) {
    auto calling_or = co_await named_session(r->parent_session_id);
    auto calling = CO_TRY(std::move(calling_or));
    // Passed as a copy, because resolve_project still needs the calling session afterwards.
    auto caller_or = co_await caller_record(calling);
    out.caller = CO_TRY(std::move(caller_or));
    // A session started from within a bot's tree is hidden whatever the request said.
    if (out.caller && out.caller->bot_tree) r->hidden = true;
    auto project = co_await resolve_project(r->project_path, calling);
    // A path given in the request is sent as written, and only a missing one is filled in. The
    // base and origin below use the resolved form in both cases.
    if (!r->project_path) r->project_path = project;
    if (project) {
      CO_TRY_VOID(co_await refuse_bot_folder_project(*project));
    }
    auto base_or = co_await base_for_machine(r->base, project);
    auto base = CO_TRY(std::move(base_or));
    r->base = base.first;
    r->base_as_branch = base.second;
    out.origin = co_await origin_of(project);
  } else if (auto* r = std::get_if<p::CreateDraft>(&request)) {
    auto calling_or = co_await named_session(r->parent_session_id);
    auto calling = CO_TRY(std::move(calling_or));
    auto caller_or = co_await caller_record(calling);
    out.caller = CO_TRY(std::move(caller_or));
    auto project = co_await resolve_project(r->project_path, calling);
    // Unlike for a new session, the resolved path replaces a given one too.
    r->project_path = project;
    auto base_or = co_await base_for_machine(r->base, project);
    auto base = CO_TRY(std::move(base_or));
    r->base = base.first;
    r->base_as_branch = base.second;
    out.origin = co_await origin_of(project);
  } else if (auto* r = std::get_if<p::StartDraft>(&request)) {
    auto calling_or = co_await named_session(r->parent_session_id);
    auto calling = CO_TRY(std::move(calling_or));
    auto caller_or = co_await caller_record(calling);
    out.caller = CO_TRY(std::move(caller_or));
  } else if (p::ListSessions* r = listing_fields(request)) {
    // A listing of everything has no project and no origin, and its parent id is dropped without
    // being looked up, so an unknown id does not fail here.
    if (r->all) {
      r->project_path.reset();
    } else {
      auto calling_or = co_await named_session(r->parent_session_id);
      auto calling = CO_TRY(std::move(calling_or));
      r->project_path = co_await resolve_project(r->project_path, calling);
      out.origin = co_await origin_of(r->project_path);
    }
    r->parent_session_id.reset();
  } else if (auto* r = std::get_if<p::ListDrafts>(&request)) {
    if (!r->all) {
      auto project = co_await resolve_project(r->project_path, std::nullopt);
      // A refused bot folder is no error for this listing: the project is dropped, which sets
      // `all` below and leaves the origin empty. No project at all ends the same way.
      if (project && !co_await refuse_bot_folder_project(*project)) project.reset();
      r->project_path = project;
      r->all = !project;
      out.origin = co_await origin_of(project);
    }
    r->parent_session_id.reset();
  } else if (auto* r = std::get_if<p::SendMessage>(&request)) {
    out.sender = co_await sender_here(r->from_session_id);
  } else if (auto* r = std::get_if<p::SendToBot>(&request)) {
    out.sender = co_await sender_here(r->from_session_id);
  }
  // Must come after the branches, since they edit the request through pointers into it and this
  // moves it away. The line ends are then trimmed, as the line travels as a string value inside
  // JSON.
  std::string line = p::write_request(p::request_envelope(std::move(request)));
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  out.line = std::move(line);
  co_return out;
}

asio::awaitable<Result<nlohmann::json>> remote_request_line(p::Request request) {
  auto prepared_or = co_await prepare_remote_request(std::move(request));
  auto prepared = CO_TRY(std::move(prepared_or));
  co_return remote_request_json(prepared);
}

}  // namespace nolm::orchestration
