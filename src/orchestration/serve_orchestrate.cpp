/*
 * Carries out a request line sent by another machine. The line passes the version check, parsing
 * and the refusal of machine-local requests, then its paths and bases are rewritten in place, and
 * only then is it dispatched. Requests that need to know the remote caller or sender have their
 * own branches; the rest go to the general handler with an empty caller. A failure at any step
 * before dispatch becomes an error response at once.
 */
#include "orchestration/serve_orchestrate.h"

#include <filesystem>

#include "base/home.h"
#include "git/branch_worktrees.h"
#include "git/repo_queries.h"
#include "orchestration/answer.h"
#include "orchestration/attach_here.h"
#include "orchestration/bot_messages.h"
#include "orchestration/create_session.h"
#include "orchestration/draft_requests.h"
#include "orchestration/machine_local.h"
#include "orchestration/messages.h"
#include "orchestration/protocol_version.h"
#include "orchestration/request_handler.h"
#include "projects/projects.h"
#include "protocol/envelope.h"
#include "store/session_queries.h"

namespace nolm::orchestration {

namespace {

namespace fs = std::filesystem;
namespace p = protocol;

// "~" and "~/…" on this machine's home, trailing separators dropped.
std::string home_relative(std::string path) {
  // Only the plain home forms are expanded: "~other/x" comes back unchanged, as does every path
  // when the home folder is unknown.
  if (path != "~" && !path.starts_with("~/")) return path;
  auto home = home_dir();
  if (!home) return path;
  std::string out = home->string();
  // Both "~" and "~/" mean the home itself and add nothing. With home "/home/u", "~/src/" becomes
  // "/home/u/src/" and then loses its last slash; the loop stops at one character, so a root "/"
  // survives.
  if (path.size() > 2) {
    if (!out.ends_with("/")) out += "/";
    out += path.substr(2);
  }
  while (out.size() > 1 && (out.back() == '/' || out.back() == '\\')) out.pop_back();
  return out;
}

// A checkout with the sender's origin wins over the typed path, since the same path may hold
// something else on this machine. Of several checkouts with that origin, the first in the project
// list is taken. The typed path is tried when no origin was given or none matched.
asio::awaitable<Result<std::string>> translate_project(std::string path,
                                                       const std::optional<std::string>& origin) {
  std::string typed = home_relative(std::move(path));
  // The project list is read only to search it by origin or to name it in
  // the refusal: a folder given without an origin needs none of it.
  std::optional<projects::ProjectList> loaded;
  if (origin) {
    auto projects_or = co_await projects::load_projects();
    loaded = CO_TRY(std::move(projects_or));
    // The origin's identity, read on both sides by the same rule.
    for (const auto& project : *loaded) {
      auto slug = co_await git::repo_slug(project.path);
      if (slug && *slug == *origin) co_return project.path;
    }
  }
  std::error_code ec;
  // The error code overload does not throw, so a path that cannot be examined counts as no
  // directory and ends in the refusal below.
  if (fs::is_directory(typed, ec)) co_return typed;
  // Still unloaded only when no origin was given; the refusal needs the list to name the projects.
  if (!loaded) {
    auto projects_or = co_await projects::load_projects();
    loaded = CO_TRY(std::move(projects_or));
  }
  const auto& projects = *loaded;
  std::string listed;
  for (const auto& project : projects) listed += (listed.empty() ? "" : ", ") + project.path;
  co_return std::unexpected("this machine has no checkout of " + (origin ? *origin : typed) +
                            " \u2014 attach one in Nolm, or pass --project with a path here. Its "
                            "projects: " +
                            (listed.empty() ? std::string("none") : listed));
}

// The base as this machine can start from it.
asio::awaitable<Result<std::string>> translate_base(std::string base, bool as_branch,
                                                    std::string project) {
  auto session_or = co_await store::find_session(base);
  auto session = CO_TRY(std::move(session_or));
  // A base that is the id of a session here is kept as it is, before git is asked about it.
  if (session) co_return base;
  // As a branch, the name itself matters, so it is kept whenever it resolves here; only otherwise
  // is ensure_commit asked to supply it.
  if (as_branch) {
    if (co_await git::resolve_base_ref(project, base)) co_return base;
    co_return co_await git::ensure_commit(project, base);
  }
  // Otherwise the base is pinned: ensure_commit first makes it available, then it is resolved to a
  // commit. If that finds nothing, the text from ensure_commit is used.
  auto fetched = co_await git::ensure_commit(project, base);
  if (!fetched) co_return fetched;
  auto commit = co_await git::resolve_commit(project, *fetched);
  co_return commit ? *commit : *fetched;
}

// Shared by the two creating requests, so both need `project_path`, `base` and `base_as_branch`.
// Without a project the base stays untranslated too, because it can only be looked up inside a
// repository.
template <class T>
asio::awaitable<Result<>> translate_creation(T& req, const std::optional<std::string>& origin) {
  if (!req.project_path) co_return Result<>{};
  auto project_or = co_await translate_project(*req.project_path, origin);
  auto project = CO_TRY(std::move(project_or));
  // Stored before the base is handled, which is then looked up in the translated project and not
  // in the path the sender gave.
  req.project_path = project;
  if (req.base) {
    auto base = co_await translate_base(*req.base, req.base_as_branch, project);
    req.base = CO_TRY(std::move(base));
  }
  co_return Result<>{};
}

// ListDrafts and ListShares are passed in as well, so both must bind to this type. A listing of
// everything, or one without a project, names no path and stays as it is.
asio::awaitable<Result<>> translate_listing(p::ListSessions& req,
                                            const std::optional<std::string>& origin) {
  if (req.all || !req.project_path) co_return Result<>{};
  auto project = co_await translate_project(*req.project_path, origin);
  req.project_path = CO_TRY(std::move(project));
  co_return Result<>{};
}

// Edits the request in place. A kind not listed here passes through unchanged, so a new request
// that carries a project path or a base needs its own branch.
asio::awaitable<Result<>> translate(p::Request& request, const std::optional<std::string>& origin) {
  if (auto* r = std::get_if<p::CreateSession>(&request))
    co_return co_await translate_creation(*r, origin);
  if (auto* r = std::get_if<p::CreateDraft>(&request))
    co_return co_await translate_creation(*r, origin);
  if (auto* r = std::get_if<p::ListSessions>(&request))
    co_return co_await translate_listing(*r, origin);
  if (auto* r = std::get_if<p::ListDrafts>(&request))
    co_return co_await translate_listing(*r, origin);
  if (auto* r = std::get_if<p::ListShares>(&request))
    co_return co_await translate_listing(*r, origin);
  co_return Result<>{};
}

}  // namespace

asio::awaitable<p::Response> serve_orchestrate(RemoteRequest args, events::EventSink& sink) {
  // Checked before parsing, so that a line of another protocol version is answered with the
  // version error and not with a parse error.
  if (auto version = check_protocol_version(args.line); !version)
    co_return p::response::Error{version.error()};
  auto envelope = p::read_request(args.line);
  if (!envelope) co_return p::response::Error{"could not parse the request: " + envelope.error()};
  p::Request request = std::move(envelope->request);
  // Refused before the translation, which may read the project list and ask git for commits.
  if (is_machine_local(request))
    co_return p::response::Error{"that acts on the machine it runs on, so run it there"};
  if (auto translated = co_await translate(request, args.origin); !translated)
    co_return p::response::Error{translated.error()};

  // Nobody on this machine is proven to ask: the calling session, when
  // there is one, is the other machine's, carried in `caller`.
  RequestContext ctx{sink, RequestCaller{}};
  // These branches exist because `ctx` carries an empty caller: `args.caller` has to be handed on
  // separately, or the creation would lose the session that asked for it.
  if (auto* r = std::get_if<p::CreateSession>(&request))
    co_return co_await handle_request(ctx, *r, args.caller);
  if (auto* r = std::get_if<p::CreateDraft>(&request))
    co_return answer_of(co_await create_draft(ctx, *r, args.caller));
  if (auto* r = std::get_if<p::StartDraft>(&request))
    co_return answer_of(co_await start_draft(ctx, *r, {}, args.caller));
  if (auto* r = std::get_if<p::SendToBot>(&request)) {
    // Without a sender the message is this machine's own, as on its pipe.
    BotMessage message{.bot = r->bot,
                       .prompt = r->prompt,
                       .from_session_id = r->from_session_id,
                       .ask = r->ask,
                       .remote_sender = args.sender,
                       .ask_id = args.ask};
    co_return answer_of(co_await send_bot_message(std::move(message), sink));
  }
  if (auto* r = std::get_if<p::SendMessage>(&request)) {
    auto sent = co_await send_session_message(r->session_id, r->prompt, r->from_session_id,
                                              args.sender, sink);
    co_return answer_of(std::move(sent));
  }
  // Attached through this branch only when the caller has a `bot_tree`. Any other attach request
  // falls through to the general handler below.
  if (auto* r = std::get_if<p::AttachSession>(&request);
      r && args.caller && args.caller->bot_tree) {
    auto attached = co_await attach_task_here(r->session_id, r->bot, *args.caller, sink);
    co_return answer_of(std::move(attached));
  }
  co_return co_await handle_cli_request(ctx, request);
}

}  // namespace nolm::orchestration
