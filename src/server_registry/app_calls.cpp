// The calls this machine's server passes to the desktop app over the app's
// own link: requests only the app answers (its server list, machines it
// reaches), and commands of its windows.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <limits>
#include <string_view>

#include "embedded_browser/session_browser.h"
#include "events/event_sink.h"
#include "json/value.h"
#include "protocol/request.h"
#include "protocol/response.h"
#include "server_registry/app_requests.h"
#include "server_registry/cloud_machines.h"
#include "server_registry/connection.h"
#include "server_registry/registry.h"
#include "server_registry/sandbox.h"

namespace nolm::servers {

namespace p = protocol;

namespace {

// Both pointers are null until install_request_calls runs. Users load them once into a local, test
// that copy and call through it, so a later store cannot come between the test and the call.
std::atomic<RequestAnswer> g_request_answer{nullptr};
std::atomic<RemoteLine> g_remote_line{nullptr};

// run_app_call checks these names before the table below, so a row there with one of these names
// would not be reached.
constexpr std::array<std::string_view, 6> kDictation = {
    "cut_transcription",   "stop_transcription",  "start_transcription",
    "transcription_level", "retry_transcription", "cancel_transcription"};

// Another machine's answer to "orchestrate", as the answer of the request.
asio::awaitable<Result<p::Response>> on_machine(const p::OnMachine& req) {
  // By id, then by name.
  auto id = with_servers([&]() -> std::optional<std::string> {
    // Ids get a full pass of their own first, so a server whose name equals another server's id
    // cannot take that server's requests.
    for (const auto& e : servers_table()) {
      if (e.config.id == req.machine) return e.config.id;
    }
    for (const auto& e : servers_table()) {
      // The local entry is not found by its name, only by its id in the pass above.
      if (e.config.id != kLocalId && e.config.name == req.machine) return e.config.id;
    }
    return std::nullopt;
  });
  if (!id) co_return std::unexpected("no machine named " + req.machine);
  RemoteLine remote_line = g_remote_line.load();
  if (!remote_line) co_return std::unexpected(std::string("Nolm is not ready yet."));
  auto prepared_or = co_await remote_line(*req.request);
  auto prepared = CO_TRY(std::move(prepared_or));
  // The arguments are named locals so that they live in the coroutine frame until call_server has
  // finished.
  const std::string orchestrate = "orchestrate";
  const json line = std::move(prepared);
  const std::optional<std::string> no_ticket;
  // The other machine gets two minutes to answer.
  const std::optional<std::chrono::milliseconds> limit = std::chrono::seconds(120);
  auto answer = co_await call_server(*id, orchestrate, line, no_ticket, limit);
  if (!answer) co_return std::unexpected(reply_error_text(answer.error()));
  co_return p::read_response(*answer);
}

// Two kinds of failure leave here differently. Arguments that do not read as a request end the
// call with an error, which answer_app_call sends as "err". A request that was read but failed
// becomes an Error response, which travels under "ok" like other responses.
asio::awaitable<std::expected<json, std::string>> run_request(const json& args) {
  auto request = CO_TRY(p::read_nested_request(::nolm::json::Value::from_json(args)));
  // The lambda is a coroutine that captures by reference, so it must be awaited while request and
  // the lambda itself are still alive, as is done right below.
  auto answer = [&]() -> asio::awaitable<Result<p::Response>> {
    if (auto* on = std::get_if<p::OnMachine>(&request)) co_return co_await on_machine(*on);
    events::EventSink* sink = installed_event_sink();
    events::EventSink& to = sink ? *sink : events::EventSink::global();
    RequestAnswer answer = g_request_answer.load();
    if (!answer) co_return std::unexpected(std::string("Nolm is not ready yet."));
    co_return co_await answer(request, to);
  };
  auto answered = co_await answer();
  p::Response response =
      answered ? std::move(*answered) : p::Response(p::response::Error{answered.error()});
  // The response is written as text, so it is parsed back to be nested in the reply frame as JSON
  // and not as a string.
  co_return json::parse(p::write_response(response));
}

// The checks must stay in this order: indexing a const json with a key it lacks is undefined
// behaviour, so contains has to come before args[key].
bool string_at(const json& args, const char* key) {
  return args.is_object() && args.contains(key) && args[key].is_string();
}

std::atomic<WindowCalls> g_window_calls{nullptr};
std::atomic<DictationCalls> g_dictation_calls{nullptr};

using Out = std::expected<json, std::string>;

asio::awaitable<Out> devaze_links(const json&) {
  json out = json::array();
  for (const auto& link : devaze_link_list()) out.push_back(::nolm::json::to_json(link));
  co_return out;
}

// Asked of a server with no window: the window's own answers, refused.
asio::awaitable<Out> show_session(const json& args) {
  if (!string_at(args, "sessionId"))
    co_return Out(std::unexpected("show_session wants a sessionId"));
  co_return Out(std::unexpected("Nolm is not ready yet."));
}

asio::awaitable<Out> selected_session(const json&) {
  co_return Out(std::unexpected("Nolm is not ready yet."));
}

// A missing or non-string sessionId is no error: nothing is closed and the answer is null all the
// same.
asio::awaitable<Out> close_session(const json& args) {
  if (string_at(args, "sessionId"))
    embedded_browser::close_session_browser(args["sessionId"].get<std::string>());
  co_return json(nullptr);
}

asio::awaitable<Out> reload_servers(const json&) {
  co_await reload_servers_from_disk();
  co_return json(nullptr);
}

// Minutes must be a JSON integer from 0 to 4294967295; a fraction, a string or a missing value
// gets the same error.
asio::awaitable<Out> extend_boat_call(const json& args) {
  if (!string_at(args, "id")) co_return Out(std::unexpected("extend_boat wants an id"));
  auto minutes = args.find("minutes");
  // An unsigned value too large for int64 turns negative in the conversion and is refused here
  // too: 18446744073709551615 reads as -1.
  if (minutes == args.end() || !minutes->is_number_integer() || minutes->get<std::int64_t>() < 0)
    co_return Out(std::unexpected("extend_boat wants minutes"));
  const auto count = minutes->get<std::int64_t>();
  // Without this bound the cast below would wrap, and 4294967296 minutes would become 0.
  if (count > std::numeric_limits<std::uint32_t>::max())
    co_return Out(std::unexpected("extend_boat wants minutes"));
  auto extended =
      co_await extend_boat(args["id"].get<std::string>(), static_cast<std::uint32_t>(count));
  if (!extended) co_return Out(std::unexpected(extended.error()));
  co_return json(nullptr);
}

asio::awaitable<Out> drop_cloud_machine_call(const json& args) {
  if (!string_at(args, "id")) co_return Out(std::unexpected("drop_cloud_machine wants an id"));
  auto dropped = co_await drop_cloud_machine(args["id"].get<std::string>());
  if (!dropped) co_return Out(std::unexpected(dropped.error()));
  co_return json(nullptr);
}

// The switch is checked before the service is asked. While it is off, refresh_cloud_machines
// returns without syncing, so start_cloud_machine would make a machine, wait for an entry that
// does not come and have to delete it again.
asio::awaitable<Out> start_cloud_machine_call(const json&) {
  const CloudStatus status = co_await cloud_status();
  if (!status.on)
    co_return Out(std::unexpected("Nolm Cloud is off. Turn it on in Settings, Servers."));
  auto started = co_await start_cloud_machine();
  if (!started) co_return Out(std::unexpected(started.error()));
  co_return json(*started);
}

// The calls this program answers itself, after the window's and dictation's.
struct AppCallRow {
  std::string_view name;
  // The handler takes args by reference across its awaits, so the caller's json must outlive the
  // whole call. Here it is the by-value parameter of answer_app_call.
  asio::awaitable<Out> (*run)(const json& args);
};
// Adding a command takes one row here. The name must match the incoming command exactly.
constexpr AppCallRow kAppCalls[] = {
    {"request", run_request},
    {"devaze_links", devaze_links},
    {"show_session", show_session},
    {"selected_session", selected_session},
    {"close_session", close_session},
    {"reload_servers", reload_servers},
    {"extend_boat", extend_boat_call},
    {"drop_cloud_machine", drop_cloud_machine_call},
    {"start_cloud_machine", start_cloud_machine_call},
};

// The order is the rule here: the window's calls, then dictation, then the table, then an error
// that names the command.
asio::awaitable<Out> run_app_call(const std::string& command, const json& args) {
  if (WindowCalls calls = g_window_calls.load()) {
    // An empty answer means the window does not handle this command and the search goes on. An
    // installed window can therefore take over commands such as show_session, which the table only
    // refuses.
    if (auto answered = calls(command, args)) co_return std::move(*answered);
  }
  for (auto name : kDictation) {
    if (command != name) continue;
    // A dictation command ends here either way; it does not fall through to the table.
    if (DictationCalls calls = g_dictation_calls.load()) co_return co_await calls(command, args);
    co_return Out(std::unexpected("Dictation is not ready yet."));
  }
  for (const auto& row : kAppCalls) {
    if (row.name == command) co_return co_await row.run(args);
  }
  co_return Out(std::unexpected("the app does not answer " + command));
}

}  // namespace

// Storing null takes the window's calls out again, and commands then go straight to the later
// steps.
void install_window_calls(WindowCalls calls) { g_window_calls.store(calls); }
// The two pointers are stored one after the other, not as one step, so a request running meanwhile
// could see only the first. Install them before requests arrive.
void install_request_calls(RequestCalls calls) {
  g_request_answer.store(calls.answer);
  g_remote_line.store(calls.remote_line);
}
void install_dictation_calls(DictationCalls calls) { g_dictation_calls.store(calls); }

// The command and args are taken by value because the coroutine can outlive the caller's
// variables. The number comes back as "reply", which pairs the answer with its call.
asio::awaitable<void> answer_app_call(std::uint64_t number, std::string command, json args,
                                      std::optional<LinkSender> sender) {
  auto result = co_await run_app_call(command, args);
  // Without a sender the command has still run; only its result is discarded.
  if (!sender) co_return;
  // Call 7 of reload_servers, for example, gives {"ok":null,"reply":7}; a failure has "err" with
  // the text in place of "ok".
  json frame = result ? json{{"ok", *result}, {"reply", number}}
                      : json{{"err", result.error()}, {"reply", number}};
  sender->push(frame.dump());
}

}  // namespace nolm::servers
