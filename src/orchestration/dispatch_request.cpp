/*
 * Picks the machine that carries out a request and passes it there. Two compile-time lists sort
 * the request types into those that act on a session and those that stay here, and
 * session_of_request reads its id through them. dispatch_request then tries the cheapest knowledge
 * first: a machine named outright, the local store, the held flags and remote tasks, and last a
 * search of the other machines. A session found nowhere goes to the local handler, whose answer is
 * returned. Errors from the lookups become the Error answer.
 */
#include "orchestration/dispatch_request.h"

#include <type_traits>
#include <variant>

#include "bots/bot_lookups.h"
#include "machines/machines.h"
#include "orchestration/answer.h"
#include "orchestration/machine_routing.h"
#include "orchestration/request_handler.h"
#include "remote/remote_tasks.h"
#include "stalls/held_flags_file.h"
#include "store/session_queries.h"

namespace nolm::orchestration {
namespace {

namespace p = protocol;

template <class... Ts>
struct Types {};

// Requests that act on the session they name, and so run where it runs.
using OnItsSession =
    Types<p::SendMessage, p::LinkIssues, p::Browser, p::Share, p::RenameSession, p::StopSession,
          p::SettleSession, p::SetAside, p::MergeCard, p::SetNeed, p::React, p::SetModel,
          p::DetachSession, p::AttachSession, p::IssueCard, p::RequestSecret, p::CancelSecret>;
// Requests this machine carries out, whatever they name: a video or picture
// to file names a file on this machine.
using OnThisMachine =
    Types<p::CreateSession, p::ListSessions, p::AddVideo, p::CreateDraft, p::ListDrafts,
          p::RemoveDraft, p::StartDraft, p::AddServer, p::ListServers, p::RemoveServer,
          p::RenameServer, p::SetServerOn, p::ListShares, p::SetRemoteAccess, p::OnMachine,
          p::ShareMachines, p::PairAssistant, p::ListAssistants, p::RevokeAssistant, p::Login,
          p::LinkStatus, p::Logout, p::CreateBot, p::ListBots, p::RenameBot, p::RemoveBot,
          p::SendToBot, p::AddImage, p::AddRoutine, p::ListRoutines, p::SetRoutinePaused,
          p::RemoveRoutine, p::RunRoutine, p::SecretPath, p::ListSecrets, p::ListTranscription,
          p::DownloadTranscription, p::CancelTranscriptionDownload, p::DeleteTranscription,
          p::SelectTranscription, p::AddLibraryItem, p::ListLibrary, p::RemoveLibraryItem>;

template <class T, class... Ts>
constexpr int count_in(Types<Ts...>) {
  // Adds 1 for each entry that is exactly T: p::Share against OnItsSession gives 1, against
  // OnThisMachine 0. The leading 0 gives an empty list a sum.
  return (0 + ... + int(std::is_same_v<T, Ts>));
}

// Every request is in exactly one of the two lists: a request left out
// would otherwise run on this machine without a word.
template <class... Rs>
constexpr bool each_in_one_list(std::variant<Rs...>*) {
  // A sum of 0 is a type in neither list and a sum of 2 a type listed twice; both stop the build.
  // The pointer only carries the variant's types and is never read.
  return ((count_in<Rs>(OnItsSession{}) + count_in<Rs>(OnThisMachine{}) == 1) && ...);
}
static_assert(each_in_one_list(static_cast<p::Request*>(nullptr)),
              "each request is either carried out on its session's machine or on this one");

}  // namespace

std::optional<std::string> session_of_request(const p::Request& request) {
  return std::visit(
      [](const auto& r) -> std::optional<std::string> {
        using T = std::decay_t<decltype(r)>;
        // Chosen at compile time, so r.session_id has to exist only on the types in OnItsSession.
        // A type added to that list needs that member.
        if constexpr (count_in<T>(OnItsSession{}) == 1) {
          return r.session_id;
        } else {
          return std::nullopt;
        }
      },
      request);
}

namespace {

// The machine a held entry, else a remote task, names for the session.
asio::awaitable<Result<std::optional<std::string>>> known_machine(const std::string& session_id) {
  // Held entries win over a remote task. Failing to read them is returned as an error, not taken
  // as "no machine known".
  auto held_or = co_await stalls::load_held_flags();
  auto held = CO_TRY(std::move(held_or));
  for (const auto& h : held) {
    if (h.session_id == session_id) co_return std::optional<std::string>(h.machine);
  }
  // A failed task lookup counts as no task here, so the caller goes on to search the machines.
  if (auto task = (co_await remote::remote_task_for(session_id)).value_or(std::nullopt))
    co_return std::optional<std::string>(task->machine);
  co_return std::optional<std::string>{};
}

}  // namespace

asio::awaitable<p::Response> dispatch_request(RequestContext& ctx, const p::Request& request) {
  // Comes first because OnMachine yields no session id and would otherwise go to the local handler
  // below.
  if (const auto* on = std::get_if<p::OnMachine>(&request))
    co_return answer_of(co_await route_machine_request(on->machine, *on->request, ctx));
  if (const auto* attach = std::get_if<p::AttachSession>(&request)) {
    // The bot lives here: the attach runs here, wherever the session is.
    if (co_await bots::find_bot(attach->bot)) co_return co_await handle_cli_request(ctx, request);
  }
  auto session_id = session_of_request(request);
  if (!session_id) co_return co_await handle_cli_request(ctx, request);
  auto found = co_await store::find_session(*session_id);
  // A failed lookup ends here; only a lookup that worked and found no session lets the request
  // leave this machine.
  if (!found) co_return p::response::Error{found.error()};
  if (*found) co_return co_await handle_cli_request(ctx, request);

  auto machine = co_await known_machine(*session_id);
  if (!machine) co_return p::response::Error{machine.error()};
  if (*machine) {
    if (const auto* aside = std::get_if<p::SetAside>(&request))
      co_return answer_of(
          co_await set_aside_on_machine(**machine, aside->session_id, aside->aside, ctx.sink));
    co_return answer_of(co_await route_machine_request(**machine, request, ctx));
  }

  // Neither the store nor the records kept here place the session, so the machines are searched.
  auto holder = co_await find_session_machine(*session_id);
  if (holder) co_return answer_of(co_await route_machine_request(*holder, request, ctx));
  auto here = co_await handle_cli_request(ctx, request);
  // The note is added only to an Error answer, and only when the search left something to tell;
  // other answers pass unchanged.
  if (auto* error = std::get_if<p::response::Error>(&here); error && !holder.error().empty())
    error->message += unasked_machines_note(holder.error());
  co_return here;
}

}  // namespace nolm::orchestration
