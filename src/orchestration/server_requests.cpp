/*
 * Answers requests about the server list and the browser, preferably through a running app.
 * answer_via_app forwards the request; when no app host takes it, answer_left_requests chooses
 * between the browser, the headless server and the app's own registry. The headless functions edit
 * the stored list under its file lock, while the app's side goes through ServerRegistry, so a
 * change to one request usually concerns both. Either side reports a machine as a ServerSummary.
 */
#include "orchestration/server_requests.h"

#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "analytics/feature_usage.h"
#include "app_link/app_hosts.h"
#include "app_link/app_link.h"
#include "base/crash_points.h"
#include "base/unicode.h"
#include "events/event_sink.h"
#include "machines/machine_link.h"
#include "machines/machine_tunnels.h"
#include "machines/server_list.h"
#include "orchestration/browser_request.h"
#include "orchestration/fan_out.h"
#include "protocol/render.h"
#include "ssh/address.h"
#include "store/credentials.h"

namespace nolm::orchestration {

namespace {

namespace p = protocol;
using json = nlohmann::json;
using machines::ServerConfig;

std::string not_answered(const p::Request& request) {
  std::string out;
  p::render_request(out, request);
  return out + " is not answered here";
}

// ------------------------------------------------------------ headless

// What a user typed to reach it: the login line of an SSH machine.
std::string address_of(const ServerConfig& machine) {
  return machine.ssh ? ssh::ssh_login_command(*machine.ssh) : machine.url;
}

// The machine's tunnel goes at once, not at its next use.
asio::awaitable<void> drop_connection(std::string id) {
  co_await machines::drop_machine_tunnel(std::move(id));
}

// Asks for the machine's current status, so it may wait on a connection; callers that edit the
// list do so after giving up the file lock.
asio::awaitable<p::ServerSummary> headless_summary(ServerConfig machine) {
  p::ServerSummary out;
  out.id = machine.id;
  out.name = machine.name;
  out.address = address_of(machine);
  // `machine` is moved away here, so id, name and address must be copied before this line.
  auto state = co_await machines::machine_status(std::move(machine));
  out.status = std::move(state.status);
  out.error = std::move(state.error);
  co_return out;
}

asio::awaitable<Result<p::Response>> headless_add(p::AddServer req, events::EventSink& sink) {
  auto added_or = co_await machines::connect_machine(req.name, req.address, req.token, sink);
  auto added = CO_TRY(std::move(added_or));
  // Counted only after the machine was added, and with the kind of connection alone, not its name
  // or address.
  analytics::track_event("feature_used", json{{"feature", "server_added"},
                                              {"via", added.machine.ssh ? "ssh" : "address"}});
  p::ServerSummary summary;
  summary.id = added.machine.id;
  summary.name = added.machine.name;
  summary.address = address_of(added.machine);
  // The status comes from the connection just made, so the machine is not asked a second time as
  // headless_summary would do.
  summary.status = std::move(added.status);
  summary.error = std::move(added.error);
  co_return p::Response(p::response::Server{std::move(summary)});
}

asio::awaitable<Result<p::Response>> headless_list() {
  std::vector<asio::awaitable<p::ServerSummary>> all;
  // An awaitable does not start until it is awaited, so this loop only gathers the work; all_of
  // then waits for the summaries together.
  for (auto& m : co_await machines::load_servers()) all.push_back(headless_summary(std::move(m)));
  auto summaries = co_await all_of(std::move(all));
  co_return p::Response(p::response::Servers{std::move(summaries)});
}

asio::awaitable<Result<p::Response>> headless_remove(p::ServerRef req, events::EventSink& sink) {
  std::vector<std::string> unfinished;
  // Read outside the lock, only for the answer. An unknown name leaves the list empty here and
  // gets its error from the second lookup, which is made under the lock and decides what is
  // removed.
  if (auto known = machines::find_machine_by_name(co_await machines::load_servers(), req.name))
    unfinished = co_await machines::read_server_cache(known->id);
  ServerConfig removed;
  {
    // The lock covers reading, changing and saving the list, so no other holder's change is lost
    // in between. The block ends before the slower clean-up starts.
    auto guard = co_await machines::servers_file_lock();
    if (!guard) co_return std::unexpected(guard.error());
    auto list_or = co_await machines::read_servers();
    auto list = CO_TRY(std::move(list_or));
    removed = CO_TRY(machines::find_machine_by_name(list, req.name));
    // Matched by id, since the reference in the request may have been a name.
    std::erase_if(list, [&](const ServerConfig& m) { return m.id == removed.id; });
    CO_TRY_VOID(co_await machines::save_servers(list, sink));
  }
  crash_point("machine unlisted");
  // Comes after the list is saved: a stop between the two leaves an unused credential, not a
  // listed machine that has lost its key.
  CO_TRY_VOID(co_await store::store_credential(machines::server_key(removed.id), std::nullopt));
  co_await drop_connection(removed.id);
  p::ServerSummary out;
  out.id = removed.id;
  out.name = removed.name;
  out.address = address_of(removed);
  // The machine is no longer listed, so its status is set here without asking it.
  out.status = "off";
  out.unfinished = std::move(unfinished);
  co_return p::Response(p::response::Server{std::move(out)});
}

asio::awaitable<Result<p::Response>> headless_rename(p::RenameServer req, events::EventSink& sink) {
  ServerConfig renamed;
  {
    auto guard = co_await machines::servers_file_lock();
    if (!guard) co_return std::unexpected(guard.error());
    auto list_or = co_await machines::read_servers();
    auto list = CO_TRY(std::move(list_or));
    auto found = CO_TRY(machines::find_machine_by_name(list, req.name));
    std::string name(trim_white_space(req.new_name));
    // A name of nothing but white space brings back the default, made from the SSH destination or
    // else from the URL.
    if (name.empty())
      name = machines::server_default_name(
          found.ssh ? std::optional<std::string>(found.ssh->dest) : std::nullopt, found.url);
    // Tested under the same lock that covers the save, so no other holder of it can take the name
    // in between.
    if (auto taken = machines::machine_name_taken(list, name, found.id))
      co_return std::unexpected(*taken);
    for (auto& m : list) {
      if (m.id == found.id) {
        m.name = name;
        // The copy outlives the lock, so that the summary can be built after it is released.
        renamed = m;
      }
    }
    CO_TRY_VOID(co_await machines::save_servers(list, sink));
  }
  auto summary = co_await headless_summary(renamed);
  co_return p::Response(p::response::Server{std::move(summary)});
}

asio::awaitable<Result<p::Response>> headless_set_on(p::SetServerOn req, events::EventSink& sink) {
  ServerConfig changed;
  {
    auto guard = co_await machines::servers_file_lock();
    if (!guard) co_return std::unexpected(guard.error());
    auto list_or = co_await machines::read_servers();
    auto list = CO_TRY(std::move(list_or));
    auto found = CO_TRY(machines::find_machine_by_name(list, req.name));
    for (auto& m : list) {
      if (m.id == found.id) {
        m.off = !req.on;
        changed = m;
      }
    }
    CO_TRY_VOID(co_await machines::save_servers(list, sink));
  }
  // Happens only once the new state is saved and the lock is released. Turning a machine on needs
  // no counterpart here, since the summary below asks for its status anyway.
  if (changed.off) co_await drop_connection(changed.id);
  auto summary = co_await headless_summary(changed);
  co_return p::Response(p::response::Server{std::move(summary)});
}

// ------------------------------------------------------------ the desktop app

// The first entry with the reference as id, else the one entry named so.
std::expected<ServerSnapshot, std::string> find_server(ServerRegistry& registry,
                                                       const std::string& reference) {
  auto all = registry.snapshot();
  // All ids are tried before any name, so a server that is named like another one's id cannot hide
  // that other server.
  for (const auto& s : all) {
    if (s.id == reference) return s;
  }
  // These pointers lead into `all`, which must stay alive and unchanged until the chosen entry is
  // copied out.
  std::vector<const ServerSnapshot*> named;
  for (const auto& s : all) {
    if (s.name == reference) named.push_back(&s);
  }
  if (named.empty()) return std::unexpected("no server named " + reference);
  // Guessing could change the wrong server, so the ids are listed instead: two servers called
  // "web" give "2 servers are named web", followed by "a1, b2" to choose from.
  if (named.size() > 1) {
    std::string ids;
    for (const auto* s : named) ids += (ids.empty() ? "" : ", ") + s->id;
    return std::unexpected(std::to_string(named.size()) + " servers are named " + reference +
                           " \u2014 name one by id: " + ids);
  }
  return *named.front();
}

// A snapshot taken earlier does not follow later changes, so callers fetch it again by id after
// changing or waiting. A server that has disappeared by then is an error.
std::expected<ServerSnapshot, std::string> current_snapshot(ServerRegistry& registry,
                                                            const std::string& id) {
  for (auto& s : registry.snapshot()) {
    if (s.id == id) return s;
  }
  return std::unexpected(std::string("the server was removed meanwhile"));
}

}  // namespace

// The token decides the kind of server: with one the address is used directly, without one it is
// taken as an SSH login.
asio::awaitable<Result<p::Response>> add_requested_server(p::AddServer req,
                                                          ServerRegistry& registry) {
  std::optional<std::string> name;
  if (!req.name.empty()) name = req.name;
  // A Result has to hold something from the start; both branches below overwrite this error.
  Result<ServerSnapshot> added = std::unexpected(std::string());
  if (req.token) {
    added = co_await registry.add_server(req.address, *req.token, name);
  } else {
    auto parsed = ssh::parse_ssh_address(req.address);
    // An address that parses is rewritten as its full login command; one that does not is passed
    // on as typed, leaving the registry to judge it.
    std::string address = parsed ? ssh::ssh_login_command(*parsed) : req.address;
    added = co_await registry.add_ssh_server(std::move(address), name);
  }
  if (!added) co_return std::unexpected(added.error());
  auto summary = server_summary(*added);
  co_return p::Response(p::response::Server{std::move(summary)});
}

asio::awaitable<Result<p::Response>> answer_app_server_request(const p::Request& request,
                                                               ServerRegistry& registry) {
  if (auto* r = std::get_if<p::AddServer>(&request))
    co_return co_await add_requested_server(*r, registry);
  if (std::holds_alternative<p::ListServers>(request)) {
    p::response::Servers out;
    for (const auto& s : registry.snapshot()) out.servers.push_back(server_summary(s));
    co_return p::Response(std::move(out));
  }
  if (auto* r = std::get_if<p::RemoveServer>(&request)) {
    auto server = CO_TRY(find_server(registry, r->name));
    // Read before the removal, which deletes this cache. The snapshot in `server` likewise stays
    // usable for the answer after the entry is gone.
    auto unfinished = co_await machines::read_server_cache(server.id);
    // An empty result means there was no entry left to take out, so the clean-up is skipped and
    // the request still succeeds.
    if (auto relayed = registry.take_out(server.id)) {
      // The shortened list is stored before the credential is deleted, in the same order as on a
      // headless server. Listeners are told last, when the caches are gone as well.
      CO_TRY_VOID(co_await registry.persist());
      CO_TRY_VOID(co_await store::store_credential(machines::server_key(server.id), std::nullopt));
      co_await machines::remove_server_cache(server.id);
      // The ids returned by take_out have caches of their own, which go together with the
      // server's.
      for (const auto& id : *relayed) co_await machines::remove_server_cache(id);
      registry.emit_servers_changed();
    }
    auto out = server_summary(server);
    out.unfinished = std::move(unfinished);
    co_return p::Response(p::response::Server{std::move(out)});
  }
  if (auto* r = std::get_if<p::RenameServer>(&request)) {
    auto server = CO_TRY(find_server(registry, r->name));
    CO_TRY_VOID(co_await registry.rename_server(server.id, r->new_name));
    auto now = CO_TRY(current_snapshot(registry, server.id));
    co_return p::Response(p::response::Server{server_summary(now)});
  }
  if (auto* r = std::get_if<p::SetServerOn>(&request)) {
    auto server = CO_TRY(find_server(registry, r->name));
    CO_TRY_VOID(co_await registry.set_server_on(server.id, r->on));
    // Turning a server on waits until it has left "connecting", so that the answer can show the
    // outcome. A steady clock keeps the limit unaffected by changes to the system time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(50);
    // Looks again every 250 ms, about 200 times at most within the 50 seconds. Turning a server
    // off skips the loop, and a server removed during the wait ends the request with an error.
    while (r->on) {
      auto now = CO_TRY(current_snapshot(registry, server.id));
      // Reaching the deadline is no failure: the answer then simply still says "connecting".
      if (now.status != "connecting" || std::chrono::steady_clock::now() >= deadline) break;
      asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(250));
      // as_tuple returns a cancelled wait as a value, so it does not throw out of the request.
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    auto now = CO_TRY(current_snapshot(registry, server.id));
    co_return p::Response(p::response::Server{server_summary(now)});
  }
  co_return std::unexpected(not_answered(request));
}

asio::awaitable<Result<p::Response>> answer_headless_server_request(const p::Request& request,
                                                                    events::EventSink& sink) {
  if (auto* r = std::get_if<p::AddServer>(&request)) co_return co_await headless_add(*r, sink);
  if (std::holds_alternative<p::ListServers>(request)) co_return co_await headless_list();
  if (auto* r = std::get_if<p::RemoveServer>(&request))
    co_return co_await headless_remove(*r, sink);
  if (auto* r = std::get_if<p::RenameServer>(&request))
    co_return co_await headless_rename(*r, sink);
  if (auto* r = std::get_if<p::SetServerOn>(&request)) co_return co_await headless_set_on(*r, sink);
  co_return std::unexpected(not_answered(request));
}

// False when the host flag is not an object or has no "browser" entry, so an app must state that
// it runs browser requests.
bool app_takes_browser() {
  const json offer = app_link::current_host_flag();
  return offer.is_object() && offer.value("browser", false);
}

// The browser comes first because it needs no server list. After that a headless server uses the
// stored list, and any other process needs an installed registry.
asio::awaitable<Result<p::Response>> answer_left_requests(const p::Request& request,
                                                          events::EventSink& sink) {
  if (auto* b = std::get_if<p::Browser>(&request))
    co_return co_await browser_request(b->session_id, b->action);
  if (app_link::is_headless_server())
    co_return co_await answer_headless_server_request(request, sink);
  auto registry = servers::installed_server_registry();
  if (!registry)
    co_return std::unexpected(std::string("the server list is not available in this build yet."));
  co_return co_await answer_app_server_request(request, *registry);
}

asio::awaitable<Result<p::Response>> answer_via_app(const p::Request& request,
                                                    events::EventSink& sink) {
  // Browser requests go to the newest app only when it runs them.
  if (std::holds_alternative<p::Browser>(request) && !app_takes_browser())
    co_return co_await answer_left_requests(request, sink);
  auto reply = co_await app_link::forward_to_app("request", p::request_to_value(request));
  // Only this reply leads to answering here. Text or a failure from the app is passed on as the
  // answer, so a request the app has already taken is not run a second time.
  if (std::holds_alternative<app_link::NoAppHost>(reply))
    co_return co_await answer_left_requests(request, sink);
  if (auto* text = std::get_if<std::string>(&reply))
    co_return p::Response(p::response::Error{*text});
  if (auto* failed = std::get_if<app_link::AppFailure>(&reply))
    co_return p::Response(p::response::Error{failed->json_text});
  // The three other kinds of reply have returned by now, so JSON is what remains; a kind added to
  // the variant needs its own branch above, or this get throws.
  const json& value = std::get<json>(reply);
  // JSON that is not a valid response fails the call itself, unlike the app's own errors, which
  // are returned as ordinary error responses.
  auto response = CO_TRY(p::read_response(value));
  co_return std::move(response);
}

// Being switched off overrides the last known status, so a server that is off reads "off" even if
// its snapshot still says something else. The error text is copied either way.
p::ServerSummary server_summary(const ServerSnapshot& s) {
  p::ServerSummary out;
  out.id = s.id;
  out.name = s.name;
  out.address = s.ssh ? ssh::ssh_login_command(*s.ssh) : s.url;
  out.status = s.off ? "off" : s.status;
  out.error = s.error;
  return out;
}

}  // namespace nolm::orchestration
