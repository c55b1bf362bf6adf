/*
 * Keeps the table of command names and carries each call to whatever answers it. One Registry,
 * guarded by its mutex, maps a name to a route and, for table commands, to a row; bodies and
 * server handlers are registered beside it. dispatch_command copies what it needs under the lock,
 * releases it, and then runs the row, a server handler or a forward to the desktop app. Rows are
 * declared first and bound second, since bind_erased refuses a name it does not know. The detail
 * functions also keep a row's secret argument out of error messages.
 */
#include "dispatch/dispatch.h"

#include <mutex>
#include <optional>
#include <unordered_map>

#include "app_link/app_link.h"
#include "base/log.h"
#include "dispatch/bodies.h"
#include "dispatch/command_bodies.h"
#include "dispatch/rows.h"
#include "events/event_sink.h"
#include "json/error.h"
#include "json/writer.h"

namespace nolm::dispatch {

namespace {

enum class Route {
  Table,             // reads its row's record and runs its body
  RemoteAccess,      // the local server's remote-access handler
  RestartWhenIdle,   // the local server's restart handler
  ForwardDictation,  // the desktop app, "Open Nolm to dictate." without one
  ForwardWindow,     // the desktop app, "Nolm's window is closed." without one
  BoatAlerts,        // re-emitted as an event
};

// The commands the dispatcher routes itself, with no record and no body.
struct Routed {
  std::string_view name;
  Route route;
};
// Entered in the registry before the rows, so a row that reuses one of these names is logged and
// left out.
constexpr Routed kRouted[] = {
    {"boat_alerts", Route::BoatAlerts},
    {"cancel_transcription", Route::ForwardDictation},
    {"cut_transcription", Route::ForwardDictation},
    {"extend_boat", Route::ForwardWindow},
    {"get_remote_access", Route::RemoteAccess},
    {"remote_access_fix", Route::RemoteAccess},
    {"remote_access_qr", Route::RemoteAccess},
    {"remote_access_token", Route::RemoteAccess},
    {"restart_when_idle", Route::RestartWhenIdle},
    {"retry_transcription", Route::ForwardDictation},
    {"selected_session", Route::ForwardWindow},
    {"set_remote_access", Route::RemoteAccess},
    {"show_session", Route::ForwardWindow},
    {"start_transcription", Route::ForwardDictation},
    {"stop_transcription", Route::ForwardDictation},
    {"transcription_level", Route::ForwardDictation},
};

// An entry with route Table has a row; with other routes row is null. Check the route before
// following the pointer.
struct Command {
  Route route = Route::Table;
  const Row* row = nullptr;  // a table command's
};

// Logged, not fatal: the other rows still serve.
void log_unbound(std::string_view name) {
  log_line("[dispatch err] could not bind " + std::string(name));
}

struct Registry {
  Registry() {
    for (const Routed& r : kRouted) commands.emplace(r.name, Command{r.route});
    for (std::span<const Row> group : own_row_groups()) {
      for (const Row& row : group) {
        // emplace keeps the entry already there, so of two rows with one name the first in group
        // order serves and the second is logged.
        if (!commands.emplace(row.name, Command{Route::Table, &row}).second) log_unbound(row.name);
      }
    }
  }

  // Guards the members below. It is held for short lookups and writes and released before a
  // handler or body runs, so a slow command does not hold up the others.
  std::mutex mutex;
  // Names are views of the rows and of kRouted, which are never destroyed.
  std::unordered_map<std::string_view, Command> commands;
  // Bound bodies with their type erased; the pointer leads to a Body of the row's record type,
  // which bind_erased checks. A table command missing here has no body bound.
  std::unordered_map<std::string_view, std::shared_ptr<const void>> bodies;
  bool echo = false;
  ServerHandler remote_access;
  ServerHandler restart_when_idle;
};

// The first call builds the registry while other threads wait for it, so the constructor and what
// it calls must not call registry() themselves.
Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: calls may outlive main
  return *r;
}

ServerHandler server_handler(ServerHandler Registry::*which) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  // Returns a copy, so the handler runs without the lock and a later registration does not disturb
  // a call in progress.
  return r.*which;
}

// command and no_app are views held across the wait for the app. That works because
// dispatch_command awaits this call while its frame keeps the name.
asio::awaitable<Answer> forward(std::string_view command, json::Value args,
                                std::string_view no_app) {
  app_link::AppReply reply =
      co_await app_link::forward_to_app(std::string(command), args.to_json());
  if (auto* value = std::get_if<nlohmann::json>(&reply)) {
    if (auto written = app_link::write_json_text(*value); !written)
      co_return Answer::failure_message(written.error());
    co_return Answer::success(json::dump(*value));
  }
  if (auto* error = std::get_if<std::string>(&reply)) co_return Answer::failure_message(*error);
  if (auto* failed = std::get_if<app_link::AppFailure>(&reply))
    co_return Answer::failure(failed->json_text);
  // No value, error or failure came back, which leaves the case of no app to answer.
  co_return Answer::failure_message(no_app);
}

asio::awaitable<Answer> to_server(ServerHandler handler, std::string_view what, std::string name,
                                  json::Value args, events::EventSink& sink) {
  // Calling an empty std::function would throw, so a handler not yet registered becomes a failure
  // answer.
  if (!handler) {
    std::string message(what);
    message += " is not available in this build yet.";
    co_return Answer::failure_message(message);
  }
  co_return co_await handler(std::move(name), std::move(args), sink);
}

}  // namespace

namespace detail {

namespace {

// The places of `args` that carry the row's secret: every "value" member of
// the object form, or its element of the array form.
template <class V, class F>
void for_each_secret_place(const Row& row, V& args, F&& visit) {
  // Rows without a secret stop here, so the functions built on this one leave their arguments
  // alone. V may be const or not: secret_forms reads the places, with_secret_stand_in overwrites
  // them.
  if (!row.options.secret_value_at) return;
  if (args.kind() == json::Value::Kind::Object) {
    // Goes on after a match, so a repeated "value" key does not leave its second value exposed.
    for (auto& [key, member] : args.members())
      if (key == "value") visit(member);
    return;
  }
  // With the secret at index 1, an array of two elements has items()[1] visited; an array of one
  // has nothing there to hide.
  if (args.kind() == json::Value::Kind::Array && args.items().size() > *row.options.secret_value_at)
    visit(args.items()[*row.options.secret_value_at]);
}

constexpr std::string_view kCut = "\u2026";

// Keeps the kind of the value and hides its content: "integer " with a backquote gives integer
// `…`.
std::string hidden_in(std::string_view head, char quote) {
  std::string out(head);
  out += quote;
  out += kCut;
  out += quote;
  return out;
}

void replace_all(std::string& text, size_t from, std::string_view what, std::string_view with) {
  // An empty string is found at every position, so without this return the loop would keep
  // inserting text and never end.
  if (what.empty()) return;
  // Each search resumes after the inserted text, so a replacement that itself contains the sought
  // text is not replaced again.
  for (auto at = text.find(what, from); at != std::string::npos;
       at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
}

}  // namespace

// Collects three texts per secret: the reader's wording of the value, the same wording with the
// content hidden, and the bare value. For the number 42 the hidden form is integer `…` and the raw
// one 42. It needs the arguments as sent, so it has to run before with_secret_stand_in changes
// them.
std::vector<SecretForm> secret_forms(const Row& row, const json::Value& args) {
  std::vector<SecretForm> forms;
  for_each_secret_place(row, args, [&](const json::Value& value) {
    switch (value.kind()) {
      case json::Value::Kind::Bool:
        forms.push_back({json::found_bool(value.as_bool()), hidden_in("boolean ", '`'),
                         value.to_json().dump()});
        break;
      case json::Value::Kind::Unsigned:
        forms.push_back({json::found_unsigned(value.as_unsigned()), hidden_in("integer ", '`'),
                         value.to_json().dump()});
        break;
      case json::Value::Kind::Signed:
        forms.push_back({json::found_signed(value.as_signed()), hidden_in("integer ", '`'),
                         value.to_json().dump()});
        break;
      case json::Value::Kind::Float:
        forms.push_back({json::found_float(value.as_float()), hidden_in("floating point ", '`'),
                         json::display_double(value.as_float())});
        break;
      case json::Value::Kind::String:
        forms.push_back(
            {json::found_string(value.as_string()), hidden_in("string ", '"'), value.as_string()});
        break;
      case json::Value::Kind::Null:
      case json::Value::Kind::Array:
      case json::Value::Kind::Object:
        break;  // found as "null", "sequence" or "map": nothing of it shows
    }
  });
  return forms;
}

// Takes the arguments by value and changes that copy. A secret place becomes a string whatever
// kind it held; the other members stay as they came.
json::Value with_secret_stand_in(const Row& row, json::Value args) {
  for_each_secret_place(row, args, [](json::Value& value) { value = json::Value::string(""); });
  return args;
}

// Tries the exact shape of a type or value error first and falls back to replacing text throughout
// the message. If the found text is integer `42`, then "invalid type: integer `42`, expected a
// string" becomes "invalid type: integer `…`, expected a string".
std::string without_secret(std::string message, std::string_view command,
                           const std::vector<SecretForm>& forms) {
  std::string head = "invalid arguments to ";
  head += command;
  head += ": ";
  for (std::string_view refused : {"invalid type: ", "invalid value: "}) {
    const std::string at = head + std::string(refused);
    for (const SecretForm& form : forms) {
      if (message.starts_with(at + form.found + ", expected ")) {
        // Replaces this one stretch and stops, so the words after "expected" stay readable even
        // when a short secret, such as the letter a, also occurs in them.
        message.replace(at.size(), form.found.size(), form.hidden);
        return message;
      }
    }
  }
  // A message of another shape that stopped at the secret: nothing of the
  // value stays in the reader's part.
  const size_t from = message.starts_with(head) ? head.size() : 0;
  // The longer wording goes before the bare value. In the other order 42 would be cut out of
  // integer `42` first, and the full wording would no longer match. Starting at from keeps the
  // command name whole.
  for (const SecretForm& form : forms) replace_all(message, from, form.found, form.hidden);
  for (const SecretForm& form : forms) replace_all(message, from, form.raw, kCut);
  return message;
}

bool bind_erased(std::string_view command, const std::type_info& args,
                 std::shared_ptr<const void> body) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.commands.find(command);
  // The route test also protects the next line, as commands the dispatcher routes itself have a
  // null row.
  if (it == r.commands.end() || it->second.route != Route::Table) return false;
  // The body comes as a void pointer, so comparing the record types here is what keeps a body for
  // another record from being stored under this name.
  if (*it->second.row->record != args) return false;
  // The key is the registry's own view of the name, not the caller's, whose characters may be gone
  // after the call.
  r.bodies[it->first] = std::move(body);
  return true;
}

std::shared_ptr<const void> find_body(std::string_view command) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.bodies.find(command);
  // The shared pointer is copied under the lock, so a body that is replaced or unbound meanwhile
  // lives on until its caller lets go.
  return it == r.bodies.end() ? nullptr : it->second;
}

}  // namespace detail

// Keeps pointers to the rows, so they must outlive the registry's use of them. Installing the same
// rows again is allowed and binds them again.
void install_rows(std::span<const Row> rows) {
  for (const Row& row : rows) {
    bool declared = false;
    {
      Registry& r = registry();
      std::lock_guard lock(r.mutex);
      auto [it, added] = r.commands.emplace(row.name, Command{Route::Table, &row});
      // A row the registry's constructor already entered is not added again, but its address
      // matches and it counts as declared. Another row with the same name, or a routed command,
      // does not match.
      declared = added || it->second.row == &row;
    }
    if (!declared) {
      log_unbound(row.name);
      continue;
    }
    // Runs after the block above has released the lock: std::mutex is not recursive, so a bind
    // that reaches bind_erased would otherwise block on itself.
    row.bind(row);
  }
}

const std::type_info* row_result_type(std::string_view command) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.commands.find(command);
  // Commands the dispatcher routes itself also give null, as they have no row to take a type from.
  if (it == r.commands.end() || it->second.route != Route::Table) return nullptr;
  return it->second.row->result;
}

void unbind_bodies_for_tests() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.bodies.clear();
  // Echo mode ends here too; the server handlers stay registered.
  r.echo = false;
}

void echo_records_for_tests() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.echo = true;
}

void set_remote_access_handler(ServerHandler handler) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  // Replaces an earlier handler; an empty one brings back the "not available" answer.
  r.remote_access = std::move(handler);
}

void set_restart_when_idle_handler(ServerHandler handler) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.restart_when_idle = std::move(handler);
}

// The order is that of the hash map, so a caller that needs a stable list has to sort it. The
// views stay valid after the lock is released.
std::vector<std::string_view> command_names() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  std::vector<std::string_view> names;
  names.reserve(r.commands.size());
  for (const auto& [name, command] : r.commands) names.push_back(name);
  return names;
}

asio::awaitable<Answer> dispatch_command(std::string name, json::Value args,
                                         events::EventSink& sink) {
  // Before any exact match: the MCP server's own commands never come here.
  if (name.starts_with("mcp_")) co_return Answer::failure_message(unknown_command_text(name));
  // A copy of the entry, so the lock ends with the block and is not held across a co_await, where
  // the coroutine could resume on another thread.
  std::optional<Command> found;
  bool echo = false;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    if (auto it = r.commands.find(name); it != r.commands.end()) found = it->second;
    echo = r.echo;
  }
  if (!found) co_return Answer::failure_message(unknown_command_text(name));
  switch (found->route) {
    case Route::RemoteAccess: {
      ServerHandler handler = server_handler(&Registry::remote_access);
      co_return co_await to_server(std::move(handler), "remote access", std::move(name),
                                   std::move(args), sink);
    }
    case Route::RestartWhenIdle: {
      ServerHandler handler = server_handler(&Registry::restart_when_idle);
      co_return co_await to_server(std::move(handler), "restarting when idle", std::move(name),
                                   std::move(args), sink);
    }
    case Route::ForwardDictation:
      co_return co_await forward(name, std::move(args), "Open Nolm to dictate.");
    case Route::ForwardWindow:
      co_return co_await forward(name, std::move(args), "Nolm's window is closed.");
    case Route::BoatAlerts:
      // The arguments become the event's payload as they are, with no record to check them
      // against.
      sink.emit("boat_alerts", args.to_json());
      co_return Answer::success("null");
    case Route::Table:
      break;
  }
  // Only Table gets this far, so the row is not null.
  const Row& row = *found->row;
  Answer answer;
  if (echo) {
    answer = row.echo(row, std::move(args));
  } else {
    answer = co_await row.run(row, std::move(args), sink);
  }
  // The row's event follows a successful answer, in echo mode too, and carries no payload. A
  // failed command emits nothing here.
  if (answer.ok && !row.options.emits.empty()) sink.emit(row.options.emits, nullptr);
  co_return answer;
}

}  // namespace nolm::dispatch
