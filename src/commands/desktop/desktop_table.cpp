/*
 * Takes a command named by the page, checks its JSON arguments against a static table, runs the
 * listed body and sends back one JSON text with a success flag. A call goes from
 * handle_desktop_call through find_command and read_args to the body; plain bodies run inside the
 * call, coroutine bodies on the runtime's executor. Bodies reach the window through one shared
 * pointer, which may be null, so each has its own answer for that case. The selected session and
 * the pending quit are shared state, each under its own lock, and are also open to callers outside
 * the table.
 */
#include "commands/desktop/desktop_table.h"

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <nlohmann/json.hpp>

#include "account/star_prompt.h"
#include "apps/catalogue.h"
#include "attachments/uploads.h"
#include "base/log.h"
#include "commands/desktop/bodies.h"
#include "commands/desktop/pin.h"
#include "dispatch/answer.h"
#include "events/event_sink.h"
#include "harness/login_terminal.h"
#include "harness/terminal_commands.h"
#include "json/codec.h"
#include "machines/far_install.h"
#include "records/harness_kind.h"
#include "runtime/blocking.h"
#include "runtime/oneshot.h"
#include "runtime/runtime.h"
#include "servers/forwards.h"
#include "servers/registry.h"
#include "servers/server_login.h"
#include "servers/start.h"
#include "tunnels/network_watch.h"
#include "updater/before_exit.h"
#include "updater/check.h"
#include "updater/install_update.h"

namespace nolm::commands {

namespace {

namespace asio = boost::asio;
using nlohmann::json;
namespace sj = ::nolm::json;

// How an argument is read: the kind picks a case in read_kind, which also settles the JSON type
// the body gets. A new kind needs its own case there, or its value reaches the body unchecked
// through the return after the switch.
enum class Kind {
  Text,
  Bool,
  F64,
  I32,
  U16,
  U32,
  U64,
  Index,
  // Handed to the body as it came, with no shape checked. Null counts as a value here unless the
  // argument is optional.
  Json,
  TextList,
  // Checked as a harness but given to the body as its id text, which harness_arg turns back into a
  // kind.
  Harness,
  Channel,
  Pins,
  Sink
};

// One argument a command reads. Keys in the call that no entry names are ignored, not refused.
struct Arg {
  std::string_view key;
  Kind kind;
  // When absent or null, an optional argument is left out of what the body gets, so the body must
  // ask contains before it reads the key.
  bool optional = false;
};

// The body's value, or its failure value (a text as a JSON string).
using Reply = std::expected<json, json>;
using SyncBody = Reply (*)(const json& args);
using AsyncBody = asio::awaitable<Reply> (*)(json args);

// One row of the table. Exactly one of the two bodies must be set: handle_desktop_call takes async
// when it is there and otherwise calls sync without a null check.
struct Command {
  std::string_view name;
  std::vector<Arg> args;
  SyncBody sync = nullptr;
  AsyncBody async = nullptr;
};

// ---- least forms: the owners not built yet, one text each

template <const char* What>
Reply not_built(const json&) {
  return std::unexpected(json(std::string(What) + " not available in this build yet."));
}
template <const char* What>
asio::awaitable<Reply> not_built_async(json) {
  co_return std::unexpected(json(std::string(What) + " not available in this build yet."));
}

// Completes the text to "managing servers from the window is not available in this build yet." It
// is a named array because a string literal can't be a template argument.
constexpr char kServerMachines[] = "managing servers from the window is";

// ---- the window's state

std::atomic<DesktopWindow*> g_window{nullptr};

// The session last stored as selected, or none. It is reached through store_app_selection and
// read_app_selection, which take the lock.
struct Selection {
  std::mutex lock;
  std::optional<std::string> session;
};
Selection& selection() {
  // Made on first use and never destroyed, so a thread still running while the process exits finds
  // it intact. The quit state and the command table are kept the same way.
  static auto* s = new Selection();
  return *s;
}

// Raised by request_quit when it asks the page, lowered by dismiss_quit. The lock lets
// request_quit test and set the flag in one step.
struct PendingQuit {
  std::mutex lock;
  bool pending = false;
};
PendingQuit& pending_quit_state() {
  static auto* p = new PendingQuit();
  return *p;
}

// ---- bodies

Reply local_server(const json&) {
  auto view = servers::local_server_view();
  // No view of the local server is answered as null, not as a failure.
  return view ? sj::to_json(*view) : json();
}
Reply list_servers(const json&) {
  // Starts as an array, so that no servers answers an empty list and not null.
  json out = json::array();
  for (const auto& view : servers::servers_snapshot()) out.push_back(sj::to_json(view));
  return out;
}

// Null covers both no window and a window that can't tell. An idle time of 0 is still answered as
// 0.
Reply idle_seconds(const json&) {
  auto* window = g_window.load();
  auto idle = window ? window->idle_seconds() : std::nullopt;
  return idle ? json(*idle) : json();
}

// The page clears the selection by sending null or no key at all; read_args drops a null, so
// contains covers both.
Reply set_app_selection(const json& args) {
  store_app_selection(args.contains("sessionId")
                          ? std::optional(args["sessionId"].get<std::string>())
                          : std::nullopt);
  return json();
}

// With the flag down, the next request_quit asks the page again instead of letting the quit
// through.
Reply dismiss_quit(const json&) {
  set_pending_quit(false);
  return json();
}

// "Quit" ends the window only; "Quit completely" first stops this machine's
// server and what it runs. The quit itself never fails.
asio::awaitable<Reply> confirm_quit(json args) {
  if (args["stopSessions"].get<bool>()) {
    // Unknown, it matches no server, and nothing is stopped.
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    // Awaited before exit_app, so the stop has ended, well or badly, by the time the app does. A
    // failure is logged and the quit goes on.
    auto stopped = co_await updater::stop_background_server(self);
    if (!stopped) log_line("[quit] could not stop the server: " + log_safe(stopped.error()));
  }
  if (auto* window = g_window.load()) window->exit_app(0);
  co_return json();
}

// The page alone decides when to notify; whatever it gives is shown. The
// kind is read and checked, and changes nothing here.
Reply notify_session(const json& args) {
  // With no window the notice is dropped and the command still succeeds, as in set_window_urgent.
  if (auto* window = g_window.load())
    window->notify(args["sessionId"].get<std::string>(), args["title"].get<std::string>(),
                   args["body"].get<std::string>());
  return json();
}

// Nulls were left out by read_args, so a key that is there holds a string and needs no further
// check.
std::optional<std::string> optional_text(const json& args, const char* key) {
  if (!args.contains(key)) return std::nullopt;
  return args[key].get<std::string>();
}

// Answered from the window's thread, whenever the user is done.
template <class T>
struct Answered {
  // Shared, so that every copy of the callback answers the same waiting coroutine.
  std::shared_ptr<runtime::OneshotSender<T>> sender;
  void operator()(T value) const { sender->send(std::move(value)); }
};

// Opens the window's picker and suspends until the callback sends the choice. The paths are
// answered as an array, even when just one was picked.
asio::awaitable<Reply> pick_paths(json args) {
  auto* window = g_window.load();
  if (!window) co_return std::unexpected(json(std::string("Nolm is not ready yet.")));
  using Picked = std::optional<std::vector<std::string>>;
  auto [sender, receiver] = runtime::make_oneshot<Picked>();
  window->pick_paths(
      optional_text(args, "title"), args["directory"].get<bool>(), args["multiple"].get<bool>(),
      Answered<Picked>{std::make_shared<runtime::OneshotSender<Picked>>(std::move(sender))});
  auto picked = co_await receiver.recv();
  // The outer value is missing when no answer came through the oneshot, the inner one when the
  // window sent an empty choice. Both are answered as null.
  if (!picked || !*picked) co_return json();
  co_return json(**picked);
}

asio::awaitable<Reply> paste_attachments(json) {
  auto* window = g_window.load();
  // With no window there is nothing to paste, so this is an empty list, where pick_paths fails.
  if (!window) co_return json::array();
  auto dir = co_await attachments::paste_dir();
  if (!dir) co_return std::unexpected(json(dir.error()));
  using Pasted = std::expected<std::vector<std::string>, std::string>;
  auto [sender, receiver] = runtime::make_oneshot<Pasted>();
  window->paste_attachments(
      dir->string(),
      Answered<Pasted>{std::make_shared<runtime::OneshotSender<Pasted>>(std::move(sender))});
  auto pasted = co_await receiver.recv();
  // Two layers can fail: first the oneshot, which may bring no answer, then the window's own work.
  // Both reach the page as text.
  if (!pasted) co_return std::unexpected(json(pasted.error()));
  if (!*pasted) co_return std::unexpected(json(pasted->error()));
  co_return json(**pasted);
}

Reply set_window_urgent(const json& args) {
  if (auto* window = g_window.load()) window->set_urgent(args["urgent"].get<bool>());
  return json();
}

// The ticket is the text the page gave with its server_invoke. Null is answered whether or not it
// matched a call.
Reply server_cancel(const json& args) {
  servers::cancel_call_ticket(args["ticket"].get<std::string>());
  return json();
}

// Passes the page's call on to a server and gives back what it answers, unchanged. A failure keeps
// its JSON form too, where restart_server_now and update_server cut it down to a text.
asio::awaitable<Reply> server_invoke(json args) {
  std::optional<std::string> ticket;
  if (args.contains("ticket")) ticket = args["ticket"].get<std::string>();
  auto result = co_await servers::call_server(args["server"].get<std::string>(),
                                              args["cmd"].get<std::string>(), args["args"], ticket);
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return std::move(*result);
}

// Sent with null for arguments and without a ticket, so server_cancel has nothing to name this
// call by.
asio::awaitable<Reply> restart_server_now(json args) {
  auto result = co_await servers::call_server(args["server"].get<std::string>(), "restart_now",
                                              nullptr, std::nullopt);
  if (!result) co_return std::unexpected(json(servers::reply_error_text(result.error())));
  co_return json();
}

// Shown by update_server in place of the server's own unknown-command error.
constexpr std::string_view kTooOld =
    "This server is too old to update from the app. Update it once on the server: nolm update, "
    "then restart it.";

// Asks a server to update itself on the channel its entry is set to. The answer's text goes to the
// page; "restarting" also marks the entry and announces the change.
asio::awaitable<Reply> update_server(json args) {
  const std::string id = args["server"].get<std::string>();
  // The entry pointer stays inside with_servers and just the flag leaves it, since the list may
  // change during the await below. A server with no entry counts as stable.
  const bool beta = servers::with_servers([&] {
    servers::ServerEntry* e = servers::find_entry(id);
    return e && e->config.beta;
  });
  // Built before the await: g++ 12 mishandles a braced list inside one.
  json channel = json::object();
  channel["channel"] = beta ? "beta" : "stable";
  auto result =
      co_await servers::call_server(id, "update_server", std::move(channel), std::nullopt);
  if (!result) {
    std::string text = servers::reply_error_text(result.error());
    // A server that doesn't know the command can't be updated from here, so the user gets the
    // manual steps instead of an error about a command name.
    if (dispatch::is_unknown_command(text)) text = kTooOld;
    co_return std::unexpected(json(text));
  }
  // An answer that isn't a string becomes an empty text, so reading it can't throw and it doesn't
  // count as restarting.
  std::string text = result->is_string() ? result->get<std::string>() : std::string();
  if (text == "restarting") {
    // Looked up afresh, because the entry may have gone during the await. An entry without facts
    // is not marked.
    servers::with_servers([&] {
      servers::ServerEntry* e = servers::find_entry(id);
      if (e && e->facts) e->restarting = true;
    });
    // Sent after with_servers has returned, and also when no entry was marked.
    servers::emit_servers_changed();
  }
  co_return json(text);
}

Reply network_offline(const json&) { return json(tunnels::network_offline()); }

Reply network_hint(const json& args) {
  tunnels::network_hint(args["online"].get<bool>());
  return json();
}

Reply reconnect_servers(const json&) {
  servers::reconnect_all_servers();
  return json();
}

// The ticket is the one given to add_server or add_ssh_server. It is optional there, and an add
// started without one can't be cancelled by this command.
Reply cancel_add_server(const json& args) {
  servers::cancel_add_server(args["ticket"].get<std::string>());
  return json();
}

asio::awaitable<Reply> add_server(json args) {
  auto added = co_await servers::add_server_command(
      args["url"].get<std::string>(), args["token"].get<std::string>(), optional_text(args, "name"),
      optional_text(args, "ticket"));
  if (!added) co_return std::unexpected(json(added.error()));
  co_return std::move(*added);
}

// A failed SSH check answers its record ("message" and "fix"), which the
// add dialog reads for its trust, copy and install steps.
asio::awaitable<Reply> add_ssh_server(json args) {
  auto added = co_await servers::add_ssh_server_checked(
      args["line"].get<std::string>(), optional_text(args, "name"), optional_text(args, "ticket"));
  if (added) co_return std::move(*added);
  // The error is a variant: an SSH failure keeps its record for the dialog, and the get below
  // counts on anything else being a plain text.
  if (auto* failed = std::get_if<ssh::SshFailure>(&added.error()))
    co_return std::unexpected(ssh::to_json(*failed));
  co_return std::unexpected(json(std::get<std::string>(added.error())));
}

// The port was read as a U16, so 70000 fails in read_args and never gets here. The value answered
// is the one forward_dev_port gave for this machine's side.
asio::awaitable<Reply> forward_port(json args) {
  auto local = co_await servers::forward_dev_port(args["server"].get<std::string>(),
                                                  args["port"].get<std::uint16_t>());
  if (!local) co_return std::unexpected(json(local.error()));
  co_return json(*local);
}

// The file view of the local server; a video it names may then be played
// through the asset scheme for the rest of the run.
asio::awaitable<Reply> read_file(json args) {
  // Kept as a string of its own, since it is needed again for allow_asset after the request has
  // been moved into the call.
  std::string path = args["path"].get<std::string>();
  json file = json::object();
  file["path"] = path;
  auto result =
      co_await servers::call_server(servers::kLocalId, "read_file", std::move(file), std::nullopt);
  if (!result) co_return std::unexpected(std::move(result.error()));
  // The server's answer decides, not the file's extension. A failed read has returned by now, and
  // an answer of another kind opens nothing.
  if (result->is_object() && result->value("kind", "") == "video") {
    if (auto* window = g_window.load()) window->allow_asset(path);
  }
  co_return std::move(*result);
}

// Another machine over SSH: its answer, or the failure's {"message", "fix"}.
asio::awaitable<Reply> install_on_server(json args) {
  auto installed = co_await machines::install_on_server(
      args["line"].get<std::string>(), args["picks"].get<std::vector<std::string>>(),
      events::EventSink::global());
  // SSH failures go out as records here, not as text, as in add_ssh_server.
  if (!installed) co_return std::unexpected(ssh::to_json(installed.error()));
  co_return json();
}
asio::awaitable<Reply> survey_server(json args) {
  auto survey = co_await machines::survey_server(args["line"].get<std::string>());
  if (!survey) co_return std::unexpected(ssh::to_json(survey.error()));
  co_return sj::to_json(*survey);
}

// The downloaded update installed; the app then starts anew and ends.
asio::awaitable<Reply> install_update(json) {
  // Gives the updater its two hooks into the app: what to run before the exit, and the exit
  // itself. The window is loaded when the exit hook runs, not now, since it may have changed by
  // then.
  updater::UpdateShell shell;
  shell.save_windows = updater::run_before_update_exit;
  shell.exit_app = [](int code) {
    if (auto* window = g_window.load()) window->exit_app(code);
  };
  auto installed = co_await updater::install_update(std::move(shell));
  if (!installed) co_return std::unexpected(sj::to_json(installed.error()));
  co_return json();
}

// ---- terminals: sign-ins, installs and updates the user watches

records::HarnessKind harness_arg(const json& args) {
  // The id was written by read_as from a kind that had already been read, so this only turns it
  // back.
  return records::HarnessKind::from_id(args["harness"].get<std::string>());
}

// The reply for calls without a value: null when done, the error as a JSON string when not.
Reply answered(const Result<>& done) {
  if (!done) return std::unexpected(json(done.error()));
  return json();
}

asio::awaitable<Reply> open_login_terminal(json args) {
  co_return answered(
      co_await harness::open_login_terminal(harness_arg(args), args["cwd"].get<std::string>()));
}

// The page reads the agent's accounts again once the sign-in's terminal
// has run its command: "agent_login_ended" with the harness.
asio::awaitable<Reply> run_agent_login(json args) {
  records::HarnessKind harness = harness_arg(args);
  // Built before harness is moved into the call below, and owned by the callback, which may run
  // after this coroutine has ended. For a harness with the id x the text is {"harness":"x"}.
  auto ended = [payload = json({{"harness", std::string(harness.id())}}).dump()] {
    // Loaded when the callback runs; with no window by then the event is dropped.
    if (auto* window = g_window.load()) window->emit("agent_login_ended", payload);
  };
  co_return answered(co_await harness::run_agent_login(
      std::move(harness), optional_text(args, "provider"), args["auth"].get<std::string>(),
      args["cwd"].get<std::string>(), std::move(ended)));
}

asio::awaitable<Reply> update_agent_in_terminal(json args) {
  co_return answered(co_await harness::update_agent_in_terminal(harness_arg(args)));
}

asio::awaitable<Reply> install_agent_in_terminal(json args) {
  co_return answered(co_await harness::install_agent_in_terminal(harness_arg(args)));
}

// One command line for both places it can run. The host and protocol options answer gh's questions
// in advance, and --web has the sign-in finished in a browser.
constexpr const char* kGhLogin = "gh auth login --hostname github.com --git-protocol https --web";

// Answers once the terminal has started; the sign-in shows only there.
asio::awaitable<Reply> run_gh_login(json args) {
  // A named server runs the command there; without one it runs in a terminal on this machine. The
  // page may send null for the second case, since read_args drops it.
  if (auto server = optional_text(args, "server"))
    co_return answered(co_await servers::run_login_on_server(std::move(*server), kGhLogin));
  co_return answered(co_await harness::start_login_terminal(kGhLogin, std::string()));
}

// ---- other apps: the catalogue and opening a path in one of them

// A listing that fails as a task answers an empty list.
asio::awaitable<Reply> list_open_apps(json) {
  // Run through spawn_blocking because the listing is an ordinary blocking call, which would
  // otherwise hold up a thread that serves coroutines.
  auto job = [] { return apps::list_installed_apps(); };
  auto listed = co_await runtime::spawn_blocking(job);
  json out = json::array();
  if (listed) {
    for (const auto& app : *listed) out.push_back(sj::to_json(app));
  }
  co_return out;
}

asio::awaitable<Reply> open_in_app(json args) {
  co_return answered(co_await apps::open_in_app(args["appPath"].get<std::string>(),
                                                args["path"].get<std::string>()));
}

// ---- the star prompt and the update check

asio::awaitable<Reply> note_merge_for_star(json) {
  co_return json(co_await account::note_merge_for_star());
}

asio::awaitable<Reply> star_nolm(json) {
  auto starred = co_await account::star_nolm();
  if (!starred) co_return std::unexpected(json(starred.error()));
  co_return json();
}

// What the check finds reaches the page as "update_status" events.
asio::awaitable<Reply> check_update(json args) {
  // Without usable settings the command fails here and no check is started.
  auto settings = updater::build_check_settings();
  if (!settings) co_return std::unexpected(json(settings.error()));
  // The Channel kind lets through just "stable" and "beta", so whatever isn't beta here is stable.
  const auto channel = args["channel"].get<std::string>() == "beta"
                           ? updater::UpdateChannel::Beta
                           : updater::UpdateChannel::Stable;
  // A missing window is a failure here, not a silent skip as in the callbacks above, so
  // check_for_update learns that its event went nowhere.
  auto to_window = [](std::string_view event, std::string_view payload) -> Result<> {
    auto* window = g_window.load();
    if (!window) return std::unexpected(std::string("the window is not open"));
    window->emit(std::string(event), std::string(payload));
    return {};
  };
  auto checked = co_await updater::check_for_update(std::move(*settings), channel, to_window);
  if (!checked) co_return std::unexpected(json(checked.error()));
  co_return json();
}

using K = Kind;
#define SYNC_NB(name, what, ...) \
  Command { name, {__VA_ARGS__}, &not_built<what>, nullptr }
// Makes a row for a command without a body. The arguments are still listed, so a wrong one is
// refused first and the not-built text comes only after a well-formed call.
#define ASYNC_NB(name, what, ...) \
  Command { name, {__VA_ARGS__}, nullptr, &not_built_async<what> }

// The one list of commands. The order of a row's arguments is the order they are checked in, so it
// settles which one is reported when several are wrong. A row of three members is a plain body and
// leaves async null; a coroutine row puts nullptr third. The keys here must match those the body
// reads.
const std::vector<Command>& table() {
  static const auto* commands = new std::vector<Command>{
      Command{"browser_layout",
              {{"sessionId", K::Text},
               {"x", K::F64},
               {"y", K::F64},
               {"width", K::F64},
               {"height", K::F64},
               {"visible", K::Bool}},
              &desktop::browser_layout},
      Command{"browser_pins", {{"pins", K::Pins}}, &desktop::browser_pins},
      Command{"browser_nav",
              {{"sessionId", K::Text}, {"action", K::Text}, {"tab", K::I32, true}},
              &desktop::browser_nav},
      Command{
          "browser_open",
          {{"sessionId", K::Text}, {"url", K::Text}, {"newTab", K::Bool}, {"tab", K::I32, true}},
          &desktop::browser_open},
      Command{"browser_move",
              {{"sessionId", K::Text}, {"id", K::I32}, {"to", K::Index}},
              &desktop::browser_move},
      Command{"browser_close", {{"sessionId", K::Text}, {"id", K::I32}}, &desktop::browser_close},
      Command{
          "browser_activate", {{"sessionId", K::Text}, {"id", K::I32}}, &desktop::browser_activate},
      Command{"browser_history", {{"sessionId", K::Text}}, &desktop::browser_history},
      Command{"browser_devtools",
              {{"sessionId", K::Text}, {"tab", K::I32, true}},
              &desktop::browser_devtools},
      Command{"browser_shutter_ready", {{"shot", K::U64}}, &desktop::browser_shutter_ready},
      Command{"local_server", {}, &local_server},
      Command{"list_servers", {}, &list_servers},
      Command{"forward_port", {{"server", K::Text}, {"port", K::U16}}, nullptr, &forward_port},
      Command{"idle_seconds", {}, &idle_seconds},
      Command{"set_app_selection", {{"sessionId", K::Text, true}}, &set_app_selection},
      Command{"dismiss_quit", {}, &dismiss_quit},
      Command{"set_window_urgent", {{"urgent", K::Bool}}, &set_window_urgent},
      Command{"run_server_login",
              {{"server", K::Text},
               {"harness", K::Harness},
               {"provider", K::Text, true},
               {"auth", K::Text, true}},
              nullptr,
              &desktop::run_server_login},
      Command{"trust_host_key",
              {{"line", K::Text}, {"fingerprint", K::Text}},
              nullptr,
              &desktop::trust_host_key},
      Command{
          "rename_server", {{"id", K::Text}, {"name", K::Text}}, nullptr, &desktop::rename_server},
      Command{"network_hint", {{"online", K::Bool}}, &network_hint},
      Command{
          "set_server_on", {{"id", K::Text}, {"on", K::Bool}}, nullptr, &desktop::set_server_on},
      Command{"remove_server", {{"id", K::Text}}, nullptr, &desktop::remove_server},
      Command{"check_server_update", {{"id", K::Text}}, nullptr, &desktop::check_server_update},
      Command{"ignore_server_update",
              {{"id", K::Text}, {"version", K::Text}},
              nullptr,
              &desktop::ignore_server_update},
      Command{"set_server_beta",
              {{"id", K::Text}, {"beta", K::Bool}},
              nullptr,
              &desktop::set_server_beta},
      Command{"servers_behind", {{"beta", K::Bool}}, nullptr, &desktop::servers_behind},
      Command{"restart_server_now", {{"server", K::Text}}, nullptr, &restart_server_now},
      Command{"update_server", {{"server", K::Text}}, nullptr, &update_server},
      Command{"server_invoke",
              {{"server", K::Text}, {"cmd", K::Text}, {"args", K::Json}, {"ticket", K::Text, true}},
              nullptr,
              &server_invoke},
      Command{"server_unfinished", {{"id", K::Text}}, nullptr, &desktop::server_unfinished},
      Command{"server_caches", {}, nullptr, &desktop::server_caches},
      Command{"save_server_cache",
              {{"server", K::Text}, {"cache", K::Json}},
              nullptr,
              &desktop::save_server_cache},
      Command{"start_transcription", {}, nullptr, &desktop::start_transcription},
      Command{"stop_transcription", {}, nullptr, &desktop::stop_transcription},
      Command{"cancel_transcription", {}, nullptr, &desktop::cancel_transcription},
      Command{"transcription_level", {}, nullptr, &desktop::transcription_level},
      Command{
          "set_transcribe_on", {{"server", K::Text, true}}, nullptr, &desktop::set_transcribe_on},
      Command{
          "set_transcription_mute", {{"mute", K::Bool}}, nullptr, &desktop::set_transcription_mute},
      Command{"select_transcription_device",
              {{"device", K::Text, true}},
              nullptr,
              &desktop::select_transcription_device},
      Command{"select_transcription_model",
              {{"modelId", K::Text, true}},
              nullptr,
              &desktop::select_transcription_model},
      Command{"delete_transcription_model",
              {{"modelId", K::Text}},
              nullptr,
              &desktop::delete_transcription_model},
      Command{"cancel_transcription_download",
              {{"modelId", K::Text}},
              nullptr,
              &desktop::cancel_transcription_download},
      // The progress sink is the app's own: the page sends no channel.
      Command{"download_transcription_model",
              {{"sink", K::Sink, true}, {"modelId", K::Text}},
              nullptr,
              &desktop::download_transcription_model},
      Command{"retry_transcription", {{"path", K::Text}}, nullptr, &desktop::retry_transcription},
      Command{"transcription_status", {}, nullptr, &desktop::transcription_status},
      Command{"pick_paths",
              {{"directory", K::Bool}, {"multiple", K::Bool}, {"title", K::Text, true}},
              nullptr,
              &pick_paths},
      Command{"paste_attachments", {}, nullptr, &paste_attachments},
      Command{"upload_attachment",
              {{"server", K::Text}, {"path", K::Text}, {"id", K::Text}},
              nullptr,
              &desktop::upload_attachment},
      Command{"cloud_info", {}, nullptr, &desktop::cloud_info},
      Command{"start_cloud_machine", {}, nullptr, &desktop::start_cloud_machine},
      Command{"drop_cloud_machine", {{"id", K::Text}}, nullptr, &desktop::drop_cloud_machine},
      Command{"set_cloud_on", {{"on", K::Bool}}, nullptr, &desktop::set_cloud_on},
      Command{"set_cloud_key", {{"key", K::Text}}, nullptr, &desktop::set_cloud_key},
      Command{"cloud_transcript",
              {{"server", K::Text}, {"sessionId", K::Text}},
              nullptr,
              &desktop::cloud_transcript},
      Command{"save_cloud_transcript",
              {{"server", K::Text}, {"sessionId", K::Text}, {"snapshot", K::Json}},
              nullptr,
              &desktop::save_cloud_transcript},
      Command{
          "extend_boat", {{"id", K::Text}, {"minutes", K::U32}}, nullptr, &desktop::extend_boat},
      Command{"resume_boat", {{"id", K::Text}}, nullptr, &desktop::resume_boat},
      Command{"star_nolm", {}, nullptr, &star_nolm},
      Command{"note_merge_for_star", {}, nullptr, &note_merge_for_star},
      Command{"run_gh_login", {{"server", K::Text, true}}, nullptr, &run_gh_login},
      Command{"install_agent_in_terminal",
              {{"harness", K::Harness}},
              nullptr,
              &install_agent_in_terminal},
      Command{"devaze_prefs", {}, nullptr, &desktop::devaze_prefs},
      Command{"set_devaze_pref",
              {{"name", K::Text}, {"value", K::Text}},
              nullptr,
              &desktop::set_devaze_pref},
      Command{"configure_devaze", {{"key", K::Text}}, nullptr, &desktop::configure_devaze},
      Command{"devaze_running", {}, nullptr, &desktop::devaze_running},
      Command{"devaze_done",
              {{"sessionId", K::Text}, {"note", K::Text, true}, {"rows", K::Json, true}},
              nullptr,
              &desktop::devaze_done},
      Command{"list_open_apps", {}, nullptr, &list_open_apps},
      Command{"open_in_app", {{"appPath", K::Text}, {"path", K::Text}}, nullptr, &open_in_app},
      Command{"confirm_quit", {{"stopSessions", K::Bool}}, nullptr, &confirm_quit},
      Command{"check_update", {{"channel", K::Channel}}, nullptr, &check_update},
      Command{"notify_session",
              {{"sessionId", K::Text}, {"kind", K::Text}, {"title", K::Text}, {"body", K::Text}},
              &notify_session},
      Command{"chromium_remove", {}, nullptr, &desktop::chromium_remove},
      Command{"browser_snapshot",
              {{"sessionId", K::Text}, {"tab", K::I32, true}},
              nullptr,
              &desktop::browser_snapshot},
      Command{"browser_tabs", {{"sessionId", K::Text}}, &desktop::browser_tabs},
      Command{"browser_pick", {{"sessionId", K::Text}, {"start", K::Bool}}, &desktop::browser_pick},
      Command{"chromium_download", {}, &desktop::chromium_download},
      Command{"chromium_status", {}, &desktop::chromium_status},
      Command{"network_offline", {}, &network_offline},
      Command{"reconnect_servers", {}, &reconnect_servers},
      Command{"cancel_add_server", {{"ticket", K::Text}}, &cancel_add_server},
      Command{"server_cancel", {{"ticket", K::Text}}, &server_cancel},
      Command{"add_server",
              {{"url", K::Text},
               {"token", K::Text},
               {"name", K::Text, true},
               {"ticket", K::Text, true}},
              nullptr,
              &add_server},
      Command{"add_ssh_server",
              {{"line", K::Text}, {"name", K::Text, true}, {"ticket", K::Text, true}},
              nullptr,
              &add_ssh_server},
      ASYNC_NB("set_server_address", kServerMachines, {"id", K::Text}, {"url", K::Text}),
      Command{"install_on_server",
              {{"line", K::Text}, {"picks", K::TextList}},
              nullptr,
              &install_on_server},
      Command{"survey_server", {{"line", K::Text}}, nullptr, &survey_server},
      Command{"install_update", {}, nullptr, &install_update},
      Command{"read_file", {{"path", K::Text}}, nullptr, &read_file},
      Command{"open_login_terminal",
              {{"harness", K::Harness}, {"cwd", K::Text}},
              nullptr,
              &open_login_terminal},
      Command{"update_agent_in_terminal",
              {{"harness", K::Harness}},
              nullptr,
              &update_agent_in_terminal},
      Command{"run_agent_login",
              {{"harness", K::Harness},
               {"provider", K::Text, true},
               {"auth", K::Text},
               {"cwd", K::Text}},
              nullptr,
              &run_agent_login},
  };
  return *commands;
}
#undef SYNC_NB
#undef ASYNC_NB

// Reads a value through its codec, which refuses what doesn't fit the type, then writes it back as
// plain JSON. This is what lets the bodies call get without checks of their own.
template <class T>
std::expected<json, std::string> read_as(const sj::Value& value) {
  sj::ValueReader reader(value, sj::ValueReader::Origin::Parsed);
  T out{};
  // Just the reader's message is passed up; read_args adds the key and the command.
  if (auto st = sj::Codec<T>::read(reader, out); !st) return std::unexpected(st.error().message);
  // A harness travels as its id text, since the body gets plain JSON and no typed values.
  if constexpr (std::is_same_v<T, records::HarnessKind>) {
    return json(std::string(out.id()));
  } else {
    return json(out);
  }
}

// Picks the reader for a kind and answers the checked value, or the cause of the failure without
// saying which argument it was.
std::expected<json, std::string> read_kind(Kind kind, const sj::Value& value) {
  switch (kind) {
    case K::Text:
      return read_as<std::string>(value);
    case K::Bool:
      return read_as<bool>(value);
    case K::F64:
      return read_as<double>(value);
    case K::I32:
      return read_as<std::int32_t>(value);
    case K::U16:
      return read_as<std::uint16_t>(value);
    case K::U32:
      return read_as<std::uint32_t>(value);
    case K::U64:
      return read_as<std::uint64_t>(value);
    case K::Index: {
      // The same reading as u64 on this machine, named as the page's index.
      auto index = read_as<std::uint64_t>(value);
      // Swaps the type's name alone: a message ending in "expected u64" loses its last 3
      // characters and gets "usize" instead. Other messages stay as they are.
      if (!index && index.error().ends_with("expected u64"))
        return std::unexpected(index.error().substr(0, index.error().size() - 3) + "usize");
      return index;
    }
    case K::TextList:
      return read_as<std::vector<std::string>>(value);
    case K::Harness:
      return read_as<records::HarnessKind>(value);
    case K::Channel: {
      auto text = read_as<std::string>(value);
      if (!text) return text;
      // The match is exact, so "Beta" or "nightly" fails here and check_update needs no case for
      // them.
      if (*text != "stable" && *text != "beta")
        return std::unexpected("unknown variant `" + text->get<std::string>() +
                               "`, expected `stable` or `beta`");
      return text;
    }
    case K::Pins: {
      sj::ValueReader reader(value, sj::ValueReader::Origin::Parsed);
      std::vector<desktop::Pin> pins;
      // One bad pin fails the whole list, so browser_pins never works on part of it.
      if (auto st = sj::Codec<std::vector<desktop::Pin>>::read(reader, pins); !st)
        return std::unexpected(st.error().message);
      // Written out again under the member names browser_pins reads. No pins gives an empty array.
      json out = json::array();
      for (const auto& pin : pins) {
        out.push_back(json{{"tab", pin.tab},
                           {"x", pin.x},
                           {"y", pin.y},
                           {"width", pin.width},
                           {"height", pin.height}});
      }
      return out;
    }
    case K::Json:
    case K::Sink:
      return value.to_json();
  }
  // Each kind above returns from its case, so this line is left for a value outside the enum.
  return value.to_json();
}

// The arguments by key in the table's order, stopping at the first failure.
std::expected<json, std::string> read_args(const Command& command, std::string_view args_json) {
  // Stays an empty object when the text can't be parsed. The first required key is then reported
  // as missing, and a command whose keys are all optional still runs.
  sj::Value given = sj::Value::object();
  if (auto parsed = sj::from_str<sj::Value>(args_json); parsed) given = std::move(*parsed);
  json out = json::object();
  for (const Arg& arg : command.args) {
    const sj::Value* value = nullptr;
    // Other JSON, such as an array or a number, has no members to search and ends up like the
    // empty object.
    if (given.kind() == sj::Value::Kind::Object) {
      // The last of a key given twice, as the page's own JSON would keep it.
      for (const auto& [key, member] : given.members()) {
        if (key == arg.key) value = &member;
      }
    }
    // Puts the key and the command around the cause. For extend_boat without minutes, the cause is
    // "command extend_boat missing required key minutes".
    auto wrap = [&](const std::string& cause) {
      return "invalid args `" + std::string(arg.key) + "` for command `" +
             std::string(command.name) + "`: " + cause;
    };
    // Null means absent only where the argument is optional. For a required one it goes on to
    // read_kind, where Json takes it and a typed kind leaves it to its codec.
    if (!value || (arg.optional && value->kind() == sj::Value::Kind::Null)) {
      if (arg.optional) continue;
      return std::unexpected(wrap("command " + std::string(command.name) +
                                  " missing required key " + std::string(arg.key)));
    }
    auto read = read_kind(arg.kind, *value);
    if (!read) return std::unexpected(wrap(read.error()));
    // Stored after the reading has passed, so the body sees checked values under the listed keys
    // and nothing else from the call.
    out[std::string(arg.key)] = std::move(*read);
  }
  return out;
}

// Sends a value and a failure value the same way, as JSON text on one line; the flag alone tells
// them apart.
void answer(const DesktopRespond& respond, const Reply& reply) {
  const json& value = reply ? *reply : reply.error();
  // The replace handler turns bytes that aren't valid UTF-8 into the replacement character. The
  // default handler would throw on them, and no answer would be sent.
  respond(reply.has_value(), value.dump(-1, ' ', false, json::error_handler_t::replace));
}

// Finds the row with exactly this name, or null. The length test turns other names away without
// walking the table, so a new command with a shorter or longer name is not found until the limits
// are widened.
const Command* find_command(std::string_view name) {
  // Every name is 9 to 29 bytes long.
  if (name.size() < 9 || name.size() > 29) return nullptr;
  for (const Command& command : table()) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

// Takes the text and the responder by value, since it outlives the call that started it. The row
// may be a plain pointer because the table is never changed or freed.
asio::awaitable<void> run_async(const Command* command, std::string args_json,
                                DesktopRespond respond) {
  Reply reply;
  // A command without arguments isn't parsed for, so whatever text came with it is ignored. The
  // plain path ends the same way, as read_args then has no keys to look for.
  if (command->args.empty()) {
    reply = co_await command->async(json::object());
  } else if (auto args = read_args(*command, args_json); !args) {
    reply = std::unexpected(json(args.error()));
  } else {
    reply = co_await command->async(std::move(*args));
  }
  // Every branch above has set the reply, so this one call serves success, a bad argument and a
  // failed body.
  answer(respond, reply);
}

}  // namespace

// Takes no ownership: the window must stay alive while it is installed here. The bodies load the
// pointer when they need it, so a later install, or null, takes effect from their next load.
void install_desktop_window(DesktopWindow* window) { g_window.store(window); }

// False means the table has no such name and respond was not called. True means the answer was
// given or is on its way: a plain body has answered on this thread before the return, a coroutine
// answers later from the runtime.
bool handle_desktop_call(std::string_view name, std::string_view args_json,
                         DesktopRespond respond) {
  const Command* command = find_command(name);
  if (!command) return false;
  if (command->async) {
    // The arguments are a view of the caller's text, which may be gone once this returns, so they
    // are copied first.
    asio::co_spawn(runtime::Runtime::global().executor(),
                   run_async(command, std::string(args_json), std::move(respond)), asio::detached);
    return true;
  }
  auto args = read_args(*command, args_json);
  // A bad argument is answered with its text and the body doesn't run.
  answer(respond, args ? command->sync(*args) : Reply(std::unexpected(json(args.error()))));
  return true;
}

// Collected from the table itself, so the two lists can't drift apart. The span and the names in
// it stay valid for the whole run, as neither list is freed.
std::span<const std::string_view> desktop_command_names() {
  static const auto* names = [] {
    auto* out = new std::vector<std::string_view>();
    for (const Command& command : table()) out->push_back(command.name);
    return out;
  }();
  return *names;
}

// Replaces the stored session; nullopt clears it. The lock is needed because a string can't be
// swapped in one step as the window pointer can.
void store_app_selection(std::optional<std::string> session) {
  auto& s = selection();
  std::lock_guard lock(s.lock);
  s.session = std::move(session);
}

// Answers a copy made under the lock, so a later store can't change what the caller holds.
std::optional<std::string> read_app_selection() {
  auto& s = selection();
  std::lock_guard lock(s.lock);
  return s.session;
}

// Sets the flag outright and tells the page nothing; the asking is done by request_quit.
void set_pending_quit(bool pending) {
  auto& p = pending_quit_state();
  std::lock_guard lock(p.lock);
  p.pending = pending;
}

// True lets the quit go ahead now; false means the page has been asked and decides. The first
// request with a window raises the flag and answers false. A second one before the page dismisses
// it answers true, so a page that never responds can't hold the app open. With no window there is
// nobody to ask.
bool request_quit() {
  auto& p = pending_quit_state();
  // Held to the end, so that of two requests at once one asks and the other finds the flag raised.
  // The emit below runs under it and must not call back into these quit functions on the same
  // thread.
  std::lock_guard lock(p.lock);
  auto* window = g_window.load();
  if (p.pending || !window) return true;
  p.pending = true;
  // The payload is JSON text, here the literal null, since the event carries nothing.
  window->emit("quit_requested", "null");
  return false;
}

bool pending_quit() {
  auto& p = pending_quit_state();
  std::lock_guard lock(p.lock);
  return p.pending;
}

// Has three outcomes: nullopt for a command it doesn't know, otherwise an inner value or an error
// text. An inner null is thus a real answer, not an unknown command.
std::optional<std::expected<json, std::string>> answer_window_call(std::string_view cmd,
                                                                   const json& args) {
  using Out = std::expected<json, std::string>;
  auto* window = g_window.load();
  if (cmd == "selected_session") {
    // Without a window there is no focus to ask about, so this fails; null would say that no
    // session is in view.
    if (!window) return Out(std::unexpected("Nolm is not ready yet."));
    // The page's selection counts only while the user is looking at it.
    auto shown = window->has_focus() ? read_app_selection() : std::nullopt;
    return Out(shown ? json(*shown) : json());
  }
  if (cmd == "show_session") {
    // These arguments have not been through read_args, so the shape is checked here, before []
    // reads the key.
    if (!args.is_object() || !args.contains("sessionId") || !args["sessionId"].is_string())
      return Out(std::unexpected("show_session wants a sessionId"));
    if (!window) return Out(std::unexpected("Nolm is not ready yet."));
    window->raise();
    // The dump keeps the quotes, as the payload must be JSON text: the id s1 goes out as "s1".
    window->emit("notification_activated", args["sessionId"].dump());
    return Out(json());
  }
  return std::nullopt;
}

}  // namespace nolm::commands
