/*
 * Carries requests to other machines and turns their answers into the results local callers use.
 * route_machine_request is the main way in: it settles the special targets and request types,
 * prepares what is left and sends it through orchestrate_on_machine, which resolves the machine
 * and leaves the link call to send_remote_request. The session searches and the listing across
 * machines build one coroutine per machine and await them together with all_of. Held flags join
 * two of these paths: a set-aside that could not be delivered is held, and a later message to the
 * same session settles it.
 */
#include "orchestration/machine_routing.h"

#include <atomic>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/time.h"
#include "base/uuid.h"
#include "dispatch/answer.h"
#include "events/event_sink.h"
#include "machines/machine_link.h"
#include "machines/server_list.h"
#include "orchestration/cloud_machine.h"
#include "orchestration/fan_out.h"
#include "orchestration/listings.h"
#include "orchestration/machine_local.h"
#include "orchestration/remote_asks.h"
#include "remote/remote_tasks.h"
#include "routines/routine_runs.h"
#include "stalls/held_flags_file.h"

namespace nolm::orchestration {

namespace {

namespace p = protocol;
using json = nlohmann::json;
using machines::ServerConfig;

// Zero means no override is set. The value is atomic so that it can be changed on one thread while
// coroutines read it on another.
std::atomic<long long> g_timeout_ms{0};

bool timed_out(const machines::LinkError& failure) {
  return failure.kind == machines::LinkKind::timed_out;
}

}  // namespace

void set_machine_timeout_for_tests(std::chrono::milliseconds limit) {
  g_timeout_ms.store(limit.count());
}

std::chrono::milliseconds machine_timeout() {
  // Read once, so the test and the returned value come from the same reading even if the override
  // changes in between. A negative override counts as none.
  auto ms = g_timeout_ms.load();
  return ms > 0 ? std::chrono::milliseconds(ms) : kMachineTimeout;
}

// The response holds one alternative at a time, so at most one of these branches applies; an
// answer without a session summary, such as Error, passes through unchanged.
void stamp_answer_machine(p::Response& answer, const std::string& name) {
  if (auto* c = std::get_if<p::response::Created>(&answer)) c->session.machine = name;
  if (auto* s = std::get_if<p::response::Session>(&answer)) s->session.machine = name;
  if (auto* m = std::get_if<p::response::Model>(&answer)) m->session.machine = name;
  if (auto* l = std::get_if<p::response::Listed>(&answer)) {
    for (auto& s : l->sessions) s.machine = name;
  }
}

asio::awaitable<machines::LinkAnswer<p::Response>> send_remote_request(
    ServerConfig machine, RemoteRequest request, std::chrono::milliseconds limit) {
  json args = remote_request_json(request);
  auto answer = co_await machines::ask_machine(machine, "orchestrate", std::move(args), limit);
  if (!answer) {
    // LinkKind::answered with an unknown-command text means the server was reached but does not
    // have "orchestrate". That case gets its own kind and an advice to update; other link failures
    // keep the kind and text they came with.
    if (answer.error().kind == machines::LinkKind::answered &&
        dispatch::is_unknown_command(answer.error().text))
      co_return std::unexpected(machines::LinkError{
          machines::LinkKind::too_old,
          machine.name + "'s Nolm server is too old to take nolm requests \u2014 update it"});
    co_return std::unexpected(std::move(answer.error()));
  }
  auto response = CO_TRY(p::read_response(*answer));
  // The name comes from this machine's own server list and replaces whatever the other side wrote
  // there, so callers see the name under which they can address the machine.
  stamp_answer_machine(response, machine.name);
  co_return std::move(response);
}

asio::awaitable<Result<p::Response>> orchestrate_on_machine(std::string reference,
                                                            RemoteRequest request,
                                                            std::chrono::milliseconds limit) {
  auto machine_or = co_await machines::require_machine_on(std::move(reference));
  auto machine = CO_TRY(std::move(machine_or));
  // The conversion to a plain Result drops the LinkError's kind and leaves only its text. Code
  // that must tell a timeout from another failure has to call send_remote_request itself, as
  // set_aside_on_machine does, or compare the wording.
  co_return co_await send_remote_request(std::move(machine), std::move(request), limit);
}

asio::awaitable<Result<p::Response>> set_aside_on_machine(std::string reference,
                                                          std::string session_id, bool aside,
                                                          events::EventSink& sink) {
  // This lookup has to let a switched-off machine through, because machine.off is handled below by
  // holding the change and not by failing.
  auto machine_or = machines::find_machine_by_name(co_await machines::load_servers(), reference);
  auto machine = CO_TRY(std::move(machine_or));
  // A change held earlier for this session is dropped before the new one is tried, so that the two
  // can't contradict each other. Listeners are told only if an entry was really removed.
  auto dropped_or = co_await stalls::drop_held_entry(session_id);
  auto dropped = CO_TRY(std::move(dropped_or));
  if (dropped) co_await stalls::announce_held_flags(sink);
  if (!machine.off) {
    p::Request change = p::SetAside{session_id, aside};
    auto prepared_or = co_await prepare_remote_request(std::move(change));
    auto prepared = CO_TRY(std::move(prepared_or));
    auto sent = co_await send_remote_request(machine, std::move(prepared), machine_timeout());
    // Any response the machine gives ends the matter, its own Error included. Only a link failure
    // falls through to the holding below, and the timeout test that follows affects nothing but
    // the log line.
    if (sent) co_return sent;
    if (timed_out(sent.error())) {
      log_line("[set aside] holding for " + log_safe(machine.name) + ": no answer");
    } else {
      log_line("[set aside] holding for " + log_safe(machine.name) + ": " +
               log_safe(sent.error().text));
    }
  }
  auto held_or = co_await stalls::hold_aside(machine.id, session_id, aside, std::nullopt);
  auto held = CO_TRY(std::move(held_or));
  co_await stalls::announce_held_flags(sink);
  // The real session could not be read, so this summary is a placeholder: the id doubles as the
  // title, the status is fixed, the time is that of the hold, and `held` marks the change as still
  // waiting.
  p::SessionSummary summary;
  summary.session_id = session_id;
  summary.title = session_id;
  summary.status = "idle";
  summary.modified = held.at;
  summary.machine = machine.name;
  summary.held = true;
  co_return p::Response(p::response::Session{std::move(summary)});
}

std::vector<ServerConfig> drop_switched_off(std::vector<ServerConfig> list) {
  std::erase_if(list, [](const ServerConfig& m) { return m.off; });
  return list;
}

namespace {

// The parameters are taken by value because an awaitable doesn't start until it is awaited. By
// then the loop that created it is over, and references to its variables would dangle.
asio::awaitable<MachineAnswer> ask_one_for_session(ServerConfig machine, std::string session_id,
                                                   std::chrono::milliseconds limit) {
  json args = {{"sessionId", session_id}};
  auto answer =
      co_await machines::ask_machine(machine, "session_index_item", std::move(args), limit);
  // Id and name travel with the answer even when it is a failure, so that the readers below can
  // say which machine failed.
  co_return MachineAnswer{machine.id, machine.name, std::move(answer)};
}

}  // namespace

asio::awaitable<std::vector<MachineAnswer>> machine_session_asks(std::vector<ServerConfig> list,
                                                                 std::string session_id) {
  // The loop only creates the coroutines; all_of runs them together, so the wait is about one time
  // limit and not the sum over the machines.
  std::vector<asio::awaitable<MachineAnswer>> asks;
  for (auto& m : list)
    asks.push_back(ask_one_for_session(std::move(m), session_id, machine_timeout()));
  co_return co_await all_of(std::move(asks));
}

asio::awaitable<std::vector<MachineAnswer>> ask_machines_for_session(std::vector<ServerConfig> list,
                                                                     std::string session_id) {
  co_return co_await machine_session_asks(std::move(list), std::move(session_id));
}

std::vector<std::optional<FoundEntry>> found_entries(std::vector<MachineAnswer> answers) {
  std::vector<std::optional<FoundEntry>> found;
  found.reserve(answers.size());
  for (auto& a : answers) {
    // The slot is added before the checks, so a skipped answer leaves an empty element and
    // positions still match the machines. Answers of a record, null and another record give an
    // entry, nothing and an entry.
    std::optional<FoundEntry>& one = found.emplace_back();
    if (!a.answer || !a.answer->is_object()) continue;
    auto entry = records::session_record_from_value(*a.answer);
    if (!entry) continue;
    one = FoundEntry{std::move(a.id), std::move(a.name), std::move(*entry)};
  }
  return found;
}

asio::awaitable<std::vector<std::optional<FoundEntry>>> find_session_entry_elsewhere(
    std::vector<ServerConfig> machines, std::string session_id) {
  co_return found_entries(
      co_await ask_machines_for_session(std::move(machines), std::move(session_id)));
}

// The first non-null answer wins, and failures collected before it are discarded. If A fails, B
// answers null and C answers a record, the result is C's id; if C answers null too, it is the
// error list with A alone. An empty error list means that no machine failed and none has the
// session.
SessionMachine first_machine_with_session(const std::vector<MachineAnswer>& answers) {
  std::vector<std::pair<std::string, std::string>> failed;
  for (const auto& a : answers) {
    if (!a.answer) {
      // Without a leading "{name}: ", whatever kind of failure it names.
      std::string_view why = a.answer.error().text;
      // For a machine named "attic", the failure "attic: refused" is stored as "refused", so the
      // notes built later don't name the machine twice.
      const std::string named = a.name + ": ";
      if (why.starts_with(named)) why.remove_prefix(named.size());
      failed.emplace_back(a.name, std::string(why));
      continue;
    }
    // Null is the answer of a machine that doesn't have the session. Unlike found_entries, this
    // accepts any other value without checking that it reads as a record.
    if (!a.answer->is_null()) return a.id;
  }
  return std::unexpected(std::move(failed));
}

namespace {

// The one wording both forms share; `listed` is the machines as named.
std::string could_not_ask(const std::string& listed) {
  // The leading space lets callers append this directly to their own words.
  return " here or on any machine that answered \u2014 " + listed +
         " could not be asked, so try again, or name its machine with --machine";
}

}  // namespace

std::string unasked_machines_note(const std::vector<std::pair<std::string, std::string>>& failed) {
  std::string items;
  for (const auto& [name, why] : failed) {
    // The separator is added only once something is in the list: failures ("attic", "refused") and
    // ("den", "no route") become "attic (refused), den (no route)".
    items += (items.empty() ? "" : ", ") + name + " (" + why + ")";
  }
  return could_not_ask(items);
}

std::string unreachable_suffix(const std::vector<std::pair<std::string, std::string>>& failed) {
  std::string names;
  for (const auto& failure : failed) names += (names.empty() ? "" : ", ") + failure.first;
  return could_not_ask(names);
}

// Switched-off machines are neither asked nor reported as failures, so a session that lives only
// on one of them can end in an empty error list.
asio::awaitable<SessionMachine> find_session_machine(std::string session_id) {
  auto answers = co_await ask_machines_for_session(
      drop_switched_off(co_await machines::load_servers()), std::move(session_id));
  co_return first_machine_with_session(answers);
}

namespace {

struct MachineListing {
  ServerConfig machine;
  Result<p::Response> answer;
};

asio::awaitable<MachineListing> list_one(ServerConfig machine, RemoteRequest request,
                                         std::chrono::milliseconds limit) {
  // Passing the id makes orchestrate_on_machine look the machine up again. If that lookup fails,
  // the error lands in this machine's answer and leaves the other listings alone.
  auto answer = co_await orchestrate_on_machine(machine.id, std::move(request), limit);
  co_return MachineListing{std::move(machine), std::move(answer)};
}

// Every machine's listing at once, each within the machine time limit, in
// the list's order.
asio::awaitable<std::vector<MachineListing>> machine_listing_with_timeout(
    std::vector<ServerConfig> list, const RemoteRequest& request) {
  std::vector<asio::awaitable<MachineListing>> asks;
  for (auto& m : list) asks.push_back(list_one(std::move(m), request, machine_timeout()));
  co_return co_await all_of(std::move(asks));
}

}  // namespace

asio::awaitable<Result<p::response::Listed>> list_sessions_everywhere(p::ListSessions fields) {
  // Preparation comes first, and one prepared request is copied to each machine. A failure here or
  // in the local listing ends the whole call, whereas a failure during the fan-out costs only that
  // machine's sessions and adds a note.
  auto prepared_or = co_await prepare_remote_request(p::Request(fields));
  auto prepared = CO_TRY(std::move(prepared_or));
  auto here_or = co_await list_sessions_here(fields);
  auto here = CO_TRY(std::move(here_or));
  auto* here_listed = std::get_if<p::response::Listed>(&here);
  if (!here_listed)
    co_return std::unexpected(
        std::string("listing this machine's sessions answered something else"));
  p::response::Listed out;
  out.sessions = std::move(here_listed->sessions);
  auto machines_on = drop_switched_off(co_await machines::load_servers());
  for (auto& listing : co_await machine_listing_with_timeout(std::move(machines_on), prepared)) {
    const std::string& name = listing.machine.name;
    if (!listing.answer) {
      // The link's own cut-off is the one failure worded so.
      if (listing.answer.error() == name + " did not answer in time") {
        out.unanswered.push_back(name + ": did not answer in time");
      } else {
        out.unanswered.push_back(with_cause(name, listing.answer.error()));
      }
    } else if (auto* listed = std::get_if<p::response::Listed>(&*listing.answer)) {
      // These summaries already carry their machine's name, stamped in send_remote_request, so
      // they can be mixed with the local ones.
      for (auto& s : listed->sessions) out.sessions.push_back(std::move(s));
    } else if (auto* error = std::get_if<p::response::Error>(&*listing.answer)) {
      out.unanswered.push_back(name + ": " + error->message);
    } else {
      out.unanswered.push_back(name + ": answered something else");
    }
  }
  co_return out;
}

namespace {

bool creates_session(const p::Request& r) {
  return std::holds_alternative<p::CreateSession>(r) || std::holds_alternative<p::StartDraft>(r);
}

}  // namespace

// The order of the early exits matters: machine-local requests are refused first, whatever the
// target, then "all" is settled, then held flags, set-asides and "cloud". What remains is prepared
// and sent once, and the type of the answer decides which local records follow.
asio::awaitable<Result<p::Response>> route_machine_request(std::string target, p::Request request,
                                                           RequestContext& ctx) {
  if (is_machine_local(request))
    co_return std::unexpected(std::string(
        "`nolm machine` and `nolm server` act on this machine alone \u2014 drop --machine"));
  if (target == "all") {
    if (auto* list = std::get_if<p::ListSessions>(&request)) {
      auto listed_or = co_await list_sessions_everywhere(*list);
      auto listed = CO_TRY(std::move(listed_or));
      co_return p::Response(std::move(listed));
    }
    co_return std::unexpected(std::string("only `nolm session ls` takes --machine all"));
  }
  // A message to a session with a held change overrides that change. A held archive is dropped at
  // once, before the send; any other held entry is copied and settled only after the machine
  // confirms the message with Sent. The search stops at the first entry for the session.
  std::optional<stalls::Held> held;
  if (auto* send = std::get_if<p::SendMessage>(&request)) {
    auto entries_or = co_await stalls::load_held_flags();
    auto entries = CO_TRY(std::move(entries_or));
    for (const auto& h : entries) {
      if (h.session_id != send->session_id) continue;
      if (h.archived.value_or(false)) {
        auto dropped_or = co_await stalls::drop_held_entry(send->session_id);
        auto dropped = CO_TRY(std::move(dropped_or));
        if (dropped) co_await stalls::announce_held_flags(ctx.sink);
      } else {
        held = h;
      }
      break;
    }
  }
  // Set-asides leave the common path here because they are held when they can't be delivered,
  // while other requests simply fail.
  if (auto* aside = std::get_if<p::SetAside>(&request))
    co_return co_await set_aside_on_machine(target, aside->session_id, aside->aside, ctx.sink);
  const bool cloud = target == "cloud";
  if (cloud && !std::holds_alternative<p::CreateSession>(request))
    co_return std::unexpected(
        std::string("only `nolm session new` takes --machine cloud \u2014 a cloud task's own "
                    "machine is named on its row"));

  // A message goes out as the connection's proven caller, as it does here.
  if (auto* r = std::get_if<p::SendMessage>(&request))
    r->from_session_id = sending_session(ctx, r->from_session_id);
  if (auto* r = std::get_if<p::SendToBot>(&request))
    r->from_session_id = sending_session(ctx, r->from_session_id);
  // The bot's name, like `creates` below, is taken now because the request is moved into
  // prepare_remote_request and can't be relied on afterwards.
  std::optional<std::string> ask_target;
  if (auto* to_bot = std::get_if<p::SendToBot>(&request); to_bot && to_bot->ask)
    ask_target = to_bot->bot;
  const bool creates = creates_session(request);
  auto prepared_or = co_await prepare_remote_request(std::move(request));
  auto prepared = CO_TRY(std::move(prepared_or));
  // Time-ordered, so a question that never gets its answer ages out.
  if (ask_target && prepared.sender) prepared.ask = to_string(new_uuid_v7());
  if (cloud) {
    // From here on `target` names the started machine instead of "cloud", so the send and the
    // later lookups find it like any other.
    auto started = co_await start_cloud_task_machine(prepared.origin);
    target = CO_TRY(std::move(started));
  }
  // `prepared` is copied and not moved, since its caller, sender and ask are read again below.
  auto answer = co_await orchestrate_on_machine(target, prepared);
  // This runs before the error return so that it also sees the answer of a failed start.
  if (cloud) co_await sweep_cloud_machine(target, answer);
  if (!answer) co_return answer;

  // Ties the new session on the other machine to the caller's session here. The machine has
  // already answered by now, so an error returned from the steps below doesn't mean that the
  // request wasn't carried out.
  if (creates && prepared.caller && prepared.caller->bot_tree) {
    if (auto* created = std::get_if<p::response::Created>(&*answer)) {
      auto machine_or = co_await machines::require_machine_on(target);
      auto machine = CO_TRY(std::move(machine_or));
      remote::Remote task{machine.id, created->session.session_id,
                          prepared.caller->session.session_id};
      CO_TRY_VOID(co_await remote::add_remote_task(std::move(task)));
    }
  }
  // The question is recorded only after the bot's machine confirms it with BotSent; an Error
  // answer leaves no record behind.
  if (ask_target && prepared.ask && prepared.sender &&
      std::holds_alternative<p::response::BotSent>(*answer)) {
    auto machine_or = co_await machines::require_machine_on(target);
    auto machine = CO_TRY(std::move(machine_or));
    CO_TRY_VOID(co_await record_remote_ask(machine, *prepared.ask, *ask_target, *prepared.sender));
    if (prepared.sender->routine.value_or(false))
      routines::note_routine_reply(prepared.sender->session_id);
  }
  if (held && std::holds_alternative<p::response::Sent>(*answer)) {
    auto back_or = co_await stalls::bring_back_after_send(*held);
    auto back = CO_TRY(std::move(back_or));
    if (back == stalls::BringBack::Removed) {
      co_await stalls::announce_held_flags(ctx.sink);
    } else if (back == stalls::BringBack::Carried && held->aside.value_or(false)) {
      // On Carried with `aside` set, the machine is told to undo the set-aside, so that the
      // session doesn't stay aside after receiving a message. A failure is only logged, because
      // the message itself has been delivered.
      p::Request change = p::SetAside{held->session_id, false};
      auto undo_or = co_await prepare_remote_request(std::move(change));
      auto undo = CO_TRY(std::move(undo_or));
      auto sent = co_await orchestrate_on_machine(target, std::move(undo));
      if (!sent)
        log_line("[held flags] could not bring back after a send: " + log_safe(sent.error()));
    }
  }
  co_return answer;
}

}  // namespace nolm::orchestration
