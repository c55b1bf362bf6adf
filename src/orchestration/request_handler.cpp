/*
 * Routes each command-line request to the code that does its work and turns the result into a
 * Response. handle_cli_request visits the request's variant, and overload resolution picks the
 * handle_request for the payload's type, here or from an included header. Server and machine
 * commands, and browser commands after their checks, go through left_request, which chooses
 * between the desktop app and this process. The handlers here share one pattern: await the owner's
 * function, answer an Error if it failed, else wrap its value. Pairing and revoking an assistant
 * first check who is asking.
 */
#include "orchestration/request_handler.h"

#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "account/account.h"
#include "app_link/app_link.h"
#include "bots/bot_sessions.h"
#include "machines/machines.h"
#include "mcp/auth/assistant_store.h"
#include "mcp/auth/pairing.h"
#include "orchestration/answer.h"
#include "orchestration/attach.h"
#include "orchestration/bot_messages.h"
#include "orchestration/bot_requests.h"
#include "orchestration/browser_request.h"
#include "orchestration/create_session.h"
#include "orchestration/draft_requests.h"
#include "orchestration/issue_cards.h"
#include "orchestration/issue_links.h"
#include "orchestration/library_requests.h"
#include "orchestration/listings.h"
#include "orchestration/media.h"
#include "orchestration/merge_card.h"
#include "orchestration/messages.h"
#include "orchestration/model_switch.h"
#include "orchestration/routine_requests.h"
#include "orchestration/server_requests.h"
#include "orchestration/session_requests.h"
#include "orchestration/shares.h"
#include "remote_access/remote_access.h"
#include "secret_requests/secret_commands.h"
#include "secret_requests/secret_requests.h"
#include "settings/settings.h"
#include "transcription/status.h"

namespace nolm::orchestration {
namespace {

namespace p = protocol;
using p::Response;
using Reply = asio::awaitable<Response>;

Response failure(std::string message) { return p::response::Error{std::move(message)}; }

// Every command has a handler of its own, here or in the file of the work
// it does: a command without one fails to compile rather than reaching the
// handler of the record it derives from.
template <class T>
Reply handle_request(RequestContext&, const T&) = delete;

// ------------------------------------------------------------ servers, machines, remote access

// The headless server asks a connected desktop app first.
Reply left_request(RequestContext& ctx, const p::Request& request) {
  if (app_link::is_headless_server())
    co_return answer_of(co_await answer_via_app(request, ctx.sink));
  co_return answer_of(co_await answer_left_requests(request, ctx.sink));
}
// ------------------------------------------------------------ browser

Reply handle_request(RequestContext& ctx, const p::Browser& req) {
  // Both checks judge the session the request named, so they must run before the id is replaced by
  // that of the bot's first chat. Swapped round, they would judge a different chat from the one
  // asked for.
  if (auto refused = refuse_other_browser(ctx, req.session_id))
    co_return failure(std::move(*refused));
  if (auto unknown = co_await refuse_unknown_session(req.session_id))
    co_return failure(std::move(*unknown));
  // All chats of a bot share one browser: that of its oldest open chat.
  p::Browser owned = req;
  // The payload is const, so the new id goes into a copy, and that copy is what left_request
  // passes on.
  owned.session_id = co_await bots::first_chat_id(req.session_id);
  co_return co_await left_request(ctx, p::Request(owned));
}

// left_request takes the whole variant by reference, so the payload is wrapped again into a
// temporary. That temporary lives until the co_await has finished. Returning the awaitable without
// awaiting it would leave the coroutine with a dangling reference, because it starts only when
// awaited. The same holds for the handlers below that are built this way.
Reply handle_request(RequestContext& ctx, const p::AddServer& req) {
  co_return co_await left_request(ctx, p::Request(req));
}
Reply handle_request(RequestContext& ctx, const p::ListServers& req) {
  co_return co_await left_request(ctx, p::Request(req));
}
Reply handle_request(RequestContext& ctx, const p::RemoveServer& req) {
  co_return co_await left_request(ctx, p::Request(req));
}
Reply handle_request(RequestContext& ctx, const p::RenameServer& req) {
  co_return co_await left_request(ctx, p::Request(req));
}
Reply handle_request(RequestContext& ctx, const p::SetServerOn& req) {
  co_return co_await left_request(ctx, p::Request(req));
}
Reply handle_request(RequestContext& ctx, const p::OnMachine& req) {
  co_return co_await left_request(ctx, p::Request(req));
}
Reply handle_request(RequestContext& ctx, const p::ShareMachines& req) {
  // The setting is changed first, and the state that comes back is read only to name the machines.
  // A state without a "machines" array still answers success, with no names.
  auto state = co_await machines::set_share_machines(req.on, ctx.sink);
  if (!state) co_return failure(std::move(state.error()));
  p::response::MachinesShared shared{.on = req.on};
  // The state lists {"id", "name"} objects; the line names each machine.
  if (auto listed = state->find("machines"); listed != state->end() && listed->is_array()) {
    for (const auto& m : *listed) {
      // An entry may be a plain string or an object with a string "name"; anything else is
      // skipped. For example ["a", {"id": "1", "name": "b"}, 5] gives "a" and "b". Calling find on
      // an entry that is no object is harmless, as the JSON library then returns end().
      if (m.is_string()) {
        shared.machines.push_back(m.get<std::string>());
      } else if (auto name = m.find("name");
                 m.is_object() && name != m.end() && name->is_string()) {
        shared.machines.push_back(name->get<std::string>());
      }
    }
  }
  co_return p::Response(std::move(shared));
}

// The tailscale choice left out keeps the stored one.
Reply handle_request(RequestContext& ctx, const p::SetRemoteAccess& req) {
  auto applied = co_await remote_access::remote_access_apply(req.on, req.tailscale, ctx.sink);
  if (!applied) co_return failure(applied.error());
  // Answers the state that applying returned, not the one requested.
  co_return p::response::RemoteAccess{applied->on};
}

// ------------------------------------------------------------ assistants, account

// An agent runs the command-line client without asking; pairing would
// switch remote access on and hand it a code with full access.
bool asked_by_agent(const RequestContext& ctx) {
  // Both tests are needed: a process held at the strictest mode has no session id, so the id alone
  // would let it pass as the user.
  return ctx.caller.session_id.has_value() || ctx.caller.strictest;
}
constexpr std::string_view kUserOnly = "pairing an assistant is for the user, not for an agent";

Reply handle_request(RequestContext& ctx, const p::PairAssistant& req) {
  // Stands before the pairing call, so a refused agent causes none of its effects.
  if (asked_by_agent(ctx)) co_return failure(std::string(kUserOnly));
  auto paired = co_await mcp::auth::pair_assistant(mcp::auth::Auth::process(), req.read_only,
                                                   std::nullopt, ctx.sink);
  if (!paired) co_return failure(paired.error());
  co_return std::move(*paired);
}
// Agents get an answer here too; the user-only check guards pairing and revoking.
Reply handle_request(RequestContext&, const p::ListAssistants&) {
  auto listed = co_await mcp::auth::list_assistants(mcp::auth::Auth::process());
  if (!listed) co_return failure(listed.error());
  co_return p::response::Assistants{std::move(*listed)};
}
Reply handle_request(RequestContext& ctx, const p::RevokeAssistant& req) {
  if (asked_by_agent(ctx)) co_return failure(std::string(kUserOnly));
  // On success the value is the list of assistants that remain, so the client needs no second
  // request to show it.
  auto left = co_await mcp::auth::revoke_assistant(mcp::auth::Auth::process(), req.id, ctx.sink);
  if (!left) co_return failure(left.error());
  co_return p::response::Assistants{std::move(*left)};
}
// The protocol's organisation: its name and slug with the link's site.
p::LinkedOrg protocol_org(const account::org_link::LinkedOrg& org, const std::string& site) {
  return p::LinkedOrg{org.name, org.slug, site};
}
// The answer describes a link still pending: the addresses, the code and the seconds until it
// expires. Whether the link came about is asked with LinkStatus.
Reply handle_request(RequestContext& ctx, const p::Login&) {
  auto code = co_await account::start_org_link(ctx.sink);
  if (!code) co_return failure(code.error());
  co_return p::response::LinkPending{code->url, code->short_url, code->code, code->expires_in_secs};
}
// This handler has no Error answer: a problem with the link travels in the `error` field of a
// normal status. `linked` stays empty while no organisation is linked.
Reply handle_request(RequestContext& ctx, const p::LinkStatus&) {
  auto status = co_await account::org_link_status(ctx.sink);
  p::response::LinkStatus out;
  if (status.linked) out.linked = protocol_org(status.linked->org, status.linked->site);
  out.pending = status.pending.has_value();
  out.error = status.error;
  co_return out;
}
Reply handle_request(RequestContext& ctx, const p::Logout&) {
  auto unlinked = co_await account::unlink_org(ctx.sink);
  if (!unlinked) co_return failure(unlinked.error());
  // The answer names the organisation that was just unlinked. A warning does not turn the answer
  // into a failure; it goes along with the success.
  co_return p::response::Unlinked{protocol_org(unlinked->org, unlinked->site), unlinked->warning};
}

// ------------------------------------------------------------ secrets, transcription

Reply handle_request(RequestContext& ctx, const p::RequestSecret& req) {
  // The value on success converts to a Response as it is, so it is moved out without a wrapper;
  // cancelling below does the same.
  auto requested = co_await secrets::request_secret(req, ctx.sink);
  if (!requested) co_return failure(std::move(requested).error());
  co_return std::move(*requested);
}
Reply handle_request(RequestContext&, const p::SecretPath& req) {
  auto path = co_await secrets::secret_path(req.name);
  if (!path) co_return failure(std::move(path).error());
  co_return p::response::SecretPath{req.name, std::move(*path)};
}
Reply handle_request(RequestContext&, const p::ListSecrets&) {
  auto listed = co_await secrets::list_secrets();
  if (!listed) co_return failure(std::move(listed).error());
  co_return p::response::Secrets{std::move(*listed)};
}
Reply handle_request(RequestContext& ctx, const p::CancelSecret& req) {
  auto cancelled = co_await secrets::cancel_secret(req, ctx.sink);
  if (!cancelled) co_return failure(std::move(cancelled).error());
  co_return std::move(*cancelled);
}
// Shared by the five transcription commands, which differ only in the kind and the model. The
// model is taken by value because the handlers return this coroutine before it has started: a
// reference to a temporary string, as ListTranscription passes, would dangle by the time the body
// runs.
Reply transcription_reply(RequestContext& ctx, transcription::ModelRequest kind,
                          std::string model) {
  auto answered =
      co_await transcription::handle_transcription_request(kind, std::move(model), ctx.sink);
  if (!answered) co_return failure(std::move(answered).error());
  co_return std::move(*answered);
}
Reply handle_request(RequestContext& ctx, const p::ListTranscription&) {
  // A plain function that hands the awaitable on, not a coroutine. A listing concerns no single
  // model, so the name is empty.
  return transcription_reply(ctx, transcription::ModelRequest::List, "");
}
Reply handle_request(RequestContext& ctx, const p::DownloadTranscription& req) {
  return transcription_reply(ctx, transcription::ModelRequest::Download, req.model);
}
Reply handle_request(RequestContext& ctx, const p::CancelTranscriptionDownload& req) {
  return transcription_reply(ctx, transcription::ModelRequest::CancelDownload, req.model);
}
Reply handle_request(RequestContext& ctx, const p::DeleteTranscription& req) {
  return transcription_reply(ctx, transcription::ModelRequest::Delete, req.model);
}
Reply handle_request(RequestContext& ctx, const p::SelectTranscription& req) {
  return transcription_reply(ctx, transcription::ModelRequest::Select, req.model);
}

}  // namespace

// The text given must work as the start of the sentence: "Voice" gives "Voice is not available in
// this build yet."
Response not_available(std::string_view what) {
  return failure(std::string(what) + " is not available in this build yet.");
}

// std::visit needs one return type for every alternative, so all overloads return the same
// awaitable. The visitor only creates the handler's coroutine, and the co_await outside runs it.
// The handler holds references to the context and to the payload inside `request`, so the caller
// must keep both alive until this has finished. A new command needs its overload declared where
// this file sees it; otherwise the deleted template is chosen and compilation stops.
asio::awaitable<Response> handle_cli_request(RequestContext& ctx, const p::Request& request) {
  co_return co_await std::visit([&](const auto& payload) { return handle_request(ctx, payload); },
                                request);
}

}  // namespace nolm::orchestration
