/*
 * Answers the calls the desktop page makes by name: the name is looked up in one table joined from
 * several groups of rows, and its row runs either at once on the caller's thread or as a coroutine
 * on the runtime. Each body gives a Reply, which goes back as JSON text marked as success or
 * failure. Bodies reach the window through one atomic pointer that is null until a window is
 * installed, so each has a branch for that. The shown session and the open quit request are shared
 * between threads, each behind its own mutex. A second, small table serves the calls that reach
 * the window through the server.
 */
#include "desktop/commands/desktop_table.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <nlohmann/json.hpp>

#include "account/star_prompt.h"
#include "accounts/login_terminal.h"
#include "accounts/terminal_commands.h"
#include "apps_catalogue/catalogue.h"
#include "attachments/uploads.h"
#include "base/log.h"
#include "desktop/commands/bodies.h"
#include "dispatch/answer.h"
#include "events/event_sink.h"
#include "json/codec.h"
#include "machines/far_install.h"
#include "records/harness_kind.h"
#include "relay_bridge/network_watch.h"
#include "runtime/blocking.h"
#include "runtime/oneshot.h"
#include "runtime/runtime.h"
#include "server_registry/forwards.h"
#include "server_registry/registry.h"
#include "server_registry/server_login.h"
#include "server_registry/start.h"
#include "updater/before_exit.h"
#include "updater/check.h"
#include "updater/install_update.h"

namespace nolm::desktop_commands {

namespace {

namespace asio = boost::asio;
using nlohmann::json;
namespace sj = ::nolm::json;

struct ServerAddressArgs {
  std::string id;
  std::string url;
};
NOLM_JSON_RECORD(ServerAddressArgs, "Args", field("id", &ServerAddressArgs::id),
                 field("url", &ServerAddressArgs::url))

asio::awaitable<Reply> set_server_address(ServerAddressArgs args) {
  auto set = co_await servers::set_server_address_command(std::move(args.id), std::move(args.url));
  if (!set) co_return std::unexpected(json(set.error()));
  co_return json();
}

// ---- the window's state

std::atomic<DesktopWindow*> g_window{nullptr};

// No value means that no session is shown. The mutex is needed because an optional string cannot
// be swapped atomically, and the page's writes can meet a read from answer_window_call.
struct Selection {
  std::mutex lock;
  std::optional<std::string> session;
};
Selection& selection() {
  // Allocated once and never freed, so no destructor runs at exit while another thread may still
  // use it. The first call creates it, and the language makes that step thread-safe.
  static auto* s = new Selection();
  return *s;
}

// True from the moment request_quit has asked the page until set_pending_quit(false), which
// dismiss_quit calls. The lock lets request_quit test and set it as one step.
struct PendingQuit {
  std::mutex lock;
  bool pending = false;
};
PendingQuit& pending_quit_state() {
  static auto* p = new PendingQuit();
  return *p;
}

// ---- bodies

Reply local_server(const NoArgs&) {
  // With no local server to show, the answer is JSON null and not an error.
  auto view = servers::local_server_view();
  return view ? sj::to_json(*view) : json();
}
Reply list_servers(const NoArgs&) {
  // Made an array up front, so that an empty registry answers [] and not null.
  json out = json::array();
  for (const auto& view : servers::servers_snapshot()) out.push_back(sj::to_json(view));
  return out;
}

Reply idle_seconds(const NoArgs&) {
  auto* window = g_window.load();
  // Null stands for two cases the page cannot tell apart: no window yet, and a window that does
  // not know the idle time.
  auto idle = window ? window->idle_seconds() : std::nullopt;
  return idle ? json(*idle) : json();
}

struct SelectionArgs {
  std::optional<std::string> session_id;
};
NOLM_JSON_RECORD(SelectionArgs, "Args", field("sessionId", &SelectionArgs::session_id))

Reply set_app_selection(const SelectionArgs& args) {
  store_app_selection(args.session_id);
  return json();
}

Reply dismiss_quit(const NoArgs&) {
  set_pending_quit(false);
  return json();
}

// "Quit" ends the window only; "Quit completely" first stops this machine's
// server and what it runs. The quit itself never fails.
struct QuitArgs {
  bool stop_sessions = false;
};
NOLM_JSON_RECORD(QuitArgs, "Args", field("stopSessions", &QuitArgs::stop_sessions))

asio::awaitable<Reply> confirm_quit(QuitArgs args) {
  if (args.stop_sessions) {
    // Unknown, it matches no server, and nothing is stopped.
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    // Awaited before the exit below, since ending the process first would cut the stop short. A
    // failure is only logged, and the quit goes on.
    auto stopped = co_await updater::stop_background_server(self);
    if (!stopped) log_line("[quit] could not stop the server: " + log_safe(stopped.error()));
  }
  // With a window the exit is only requested, so this coroutine still goes on to its answer; the
  // other branch never returns.
  if (auto* window = g_window.load()) {
    window->exit_app(0);
  } else {
    // No window to end its loop: the process ends here, its clean-up run.
    std::exit(0);
  }
  co_return json();
}

// The page alone decides when to notify; whatever it gives is shown. The
// kind is read and checked, and changes nothing here.
struct NotifyArgs {
  std::string session_id;
  std::string kind;
  std::string title;
  std::string body;
};
NOLM_JSON_RECORD(NotifyArgs, "Args", field("sessionId", &NotifyArgs::session_id),
                 field("kind", &NotifyArgs::kind), field("title", &NotifyArgs::title),
                 field("body", &NotifyArgs::body))

asio::awaitable<Reply> notify_session(NotifyArgs args) {
  // Without a window the notification is dropped, and the page still gets a success.
  if (auto* window = g_window.load()) window->notify(args.session_id, args.title, args.body);
  co_return json();
}

// Answered from the window's thread, whenever the user is done.
template <class T>
struct Answered {
  // Shared so that the functor can be copied, which std::function demands of what it holds; the
  // copies all send through the one sender.
  std::shared_ptr<runtime::OneshotSender<T>> sender;
  void operator()(T value) const { sender->send(std::move(value)); }
};

struct PickPathsArgs {
  bool directory = false;
  bool multiple = false;
  std::optional<std::string> title;
};
NOLM_JSON_RECORD(PickPathsArgs, "Args", field("directory", &PickPathsArgs::directory),
                 field("multiple", &PickPathsArgs::multiple), field("title", &PickPathsArgs::title))

asio::awaitable<Reply> pick_paths(PickPathsArgs args) {
  // The pointer stays good across the wait below, because an installed window lives until the
  // process ends.
  auto* window = g_window.load();
  if (!window) co_return std::unexpected(json(std::string("Nolm is not ready yet.")));
  using Picked = std::optional<std::vector<std::string>>;
  // The window's callback fires on another thread at a time of the user's choosing. The oneshot
  // lets this coroutine wait for it without holding a runtime thread.
  auto [sender, receiver] = runtime::make_oneshot<Picked>();
  window->pick_paths(
      std::move(args.title), args.directory, args.multiple,
      Answered<Picked>{std::make_shared<runtime::OneshotSender<Picked>>(std::move(sender))});
  auto picked = co_await receiver.recv();
  // Two layers are checked: the outer is empty when no answer arrived, the inner when the user
  // cancelled. Both answer null, while one chosen path "/a" answers ["/a"].
  if (!picked || !*picked) co_return json();
  co_return json(**picked);
}

asio::awaitable<Reply> paste_attachments(NoArgs) {
  auto* window = g_window.load();
  // Unlike pick_paths, a missing window is no error here: nothing could be pasted, so the list is
  // empty.
  if (!window) co_return json::array();
  // The folder is settled before the clipboard is asked for, so a failure here ends the call with
  // the window untouched.
  auto dir = co_await attachments::paste_dir();
  if (!dir) co_return std::unexpected(json(dir.error()));
  using Pasted = std::expected<std::vector<std::string>, std::string>;
  auto [sender, receiver] = runtime::make_oneshot<Pasted>();
  window->paste_attachments(
      dir->string(),
      Answered<Pasted>{std::make_shared<runtime::OneshotSender<Pasted>>(std::move(sender))});
  auto pasted = co_await receiver.recv();
  // The outer error means that no answer came back, the inner one that the window reported a
  // failure. Both reach the page as failures, where pick_paths would answer null.
  if (!pasted) co_return std::unexpected(json(pasted.error()));
  if (!*pasted) co_return std::unexpected(json(pasted->error()));
  co_return json(**pasted);
}

struct UrgentArgs {
  bool urgent = false;
};
NOLM_JSON_RECORD(UrgentArgs, "Args", field("urgent", &UrgentArgs::urgent))

Reply set_window_urgent(const UrgentArgs& args) {
  if (auto* window = g_window.load()) window->set_urgent(args.urgent);
  return json();
}

struct TicketArgs {
  std::string ticket;
};
NOLM_JSON_RECORD(TicketArgs, "Args", field("ticket", &TicketArgs::ticket))

Reply server_cancel(const TicketArgs& args) {
  // Null comes back whatever the cancel did, so the page cannot learn from it whether the ticket
  // matched a call. Tickets for adding a server go through cancel_add_server instead.
  servers::cancel_call_ticket(args.ticket);
  return json();
}

struct InvokeArgs {
  std::string server;
  std::string cmd;
  json args;
  std::optional<std::string> ticket;
};
NOLM_JSON_RECORD(InvokeArgs, "Args", field("server", &InvokeArgs::server),
                 field("cmd", &InvokeArgs::cmd), field("args", &InvokeArgs::args),
                 field("ticket", &InvokeArgs::ticket))

asio::awaitable<Reply> server_invoke(InvokeArgs args) {
  // The arguments are passed on as the page gave them, with no check of cmd here; the ticket is
  // optional.
  auto result_or = co_await servers::call_server(args.server, args.cmd, std::move(args.args),
                                                 std::move(args.ticket));
  // An error leaves the coroutine here in the JSON form call_server gave it. restart_server_now
  // and update_server reduce theirs to text instead.
  auto result = CO_TRY(std::move(result_or));
  co_return std::move(result);
}

asio::awaitable<Reply> restart_server_now(ServerArgs args) {
  // The command takes no arguments, and without a ticket the page has no handle to cancel it by.
  auto result = co_await servers::call_server(args.server, "restart_now", nullptr, std::nullopt);
  if (!result) co_return std::unexpected(json(servers::reply_error_text(result.error())));
  co_return json();
}

constexpr std::string_view kTooOld =
    "This server is too old to update from the app. Update it once on the server: nolm update, "
    "then restart it.";

asio::awaitable<Reply> update_server(ServerArgs args) {
  // Moved into a local because it is needed three times: to read the channel, to make the call and
  // to mark the entry afterwards.
  const std::string id = std::move(args.server);
  // Only a bool leaves the callback, so no entry pointer is held across the await. An id that
  // matches no entry gives false and so the stable channel.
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
    // A server that does not know the update_server command would answer with a bare
    // unknown-command text; the user gets the manual steps instead. Other errors keep their own
    // text.
    if (dispatch::is_unknown_command(text)) text = kTooOld;
    co_return std::unexpected(json(text));
  }
  // A result that is not a string becomes an empty text, which is still answered as a success but
  // marks nothing as restarting.
  std::string text = result->is_string() ? result->get<std::string>() : std::string();
  if (text == "restarting") {
    servers::with_servers([&] {
      // Looked up again, because the server may have been removed during the await. An entry
      // without facts is left unmarked.
      servers::ServerEntry* e = servers::find_entry(id);
      if (e && e->facts) e->restarting = true;
    });
    // Sent after the callback has returned, so listeners that read the servers find the new mark
    // and do not run inside with_servers. It goes out even when no entry was marked.
    servers::emit_servers_changed();
  }
  co_return json(text);
}

Reply network_offline(const NoArgs&) { return json(relay_bridge::network_offline()); }

struct OnlineArgs {
  bool online = false;
};
NOLM_JSON_RECORD(OnlineArgs, "Args", field("online", &OnlineArgs::online))

asio::awaitable<Reply> network_hint(OnlineArgs args) {
  // The hint is handed over and null answered at once; the page reads the resulting state through
  // network_offline.
  relay_bridge::network_hint(args.online);
  co_return json();
}

Reply reconnect_servers(const NoArgs&) {
  servers::reconnect_all_servers();
  return json();
}

Reply cancel_add_server(const TicketArgs& args) {
  // Takes the ticket given to add_server or add_ssh_server, which is kept apart from the tickets
  // of server_invoke.
  servers::cancel_add_ticket(args.ticket);
  return json();
}

struct AddArgs {
  std::string url;
  std::string token;
  std::optional<std::string> name;
  std::optional<std::string> ticket;
};
NOLM_JSON_RECORD(AddArgs, "Args", field("url", &AddArgs::url), field("token", &AddArgs::token),
                 field("name", &AddArgs::name), field("ticket", &AddArgs::ticket))

asio::awaitable<Reply> add_server(AddArgs args) {
  auto added = co_await servers::add_server_command(std::move(args.url), std::move(args.token),
                                                    std::move(args.name), std::move(args.ticket));
  if (!added) co_return std::unexpected(json(added.error()));
  // The registry has already built the JSON for the new server, so it is moved out and not
  // converted again.
  co_return std::move(*added);
}

// A failed SSH check answers its record ("message" and "fix"), which the
// add dialog reads for its trust, copy and install steps.
struct AddSshArgs {
  std::string line;
  std::optional<std::string> name;
  std::optional<std::string> ticket;
};
NOLM_JSON_RECORD(AddSshArgs, "Args", field("line", &AddSshArgs::line),
                 field("name", &AddSshArgs::name), field("ticket", &AddSshArgs::ticket))

asio::awaitable<Reply> add_ssh_server(AddSshArgs args) {
  auto added = co_await servers::add_ssh_server_checked(std::move(args.line), std::move(args.name),
                                                        std::move(args.ticket));
  if (added) co_return std::move(*added);
  // The error holds either an SSH failure, sent as a record, or a plain text. std::get throws on a
  // different alternative, so a third kind of error would need its own branch before the last
  // line.
  if (auto* failed = std::get_if<ssh::SshFailure>(&added.error()))
    co_return std::unexpected(ssh::to_json(*failed));
  co_return std::unexpected(json(std::get<std::string>(added.error())));
}

struct ForwardArgs {
  std::string server;
  std::uint16_t port = 0;
};
NOLM_JSON_RECORD(ForwardArgs, "Args", field("server", &ForwardArgs::server),
                 field("port", &ForwardArgs::port))

asio::awaitable<Reply> forward_port(ForwardArgs args) {
  auto local = co_await servers::forward_dev_port(args.server, args.port);
  if (!local) co_return std::unexpected(json(local.error()));
  co_return json(*local);
}

// The file view of the local server; a video it names may then be played
// through the asset scheme for the rest of the run.
struct ReadFileArgs {
  std::string path;
};
NOLM_JSON_RECORD(ReadFileArgs, "Args", field("path", &ReadFileArgs::path))

asio::awaitable<Reply> read_file(ReadFileArgs args) {
  // Kept in a local because it is used twice: in the request, and after the await to name the file
  // to the window.
  std::string path = std::move(args.path);
  json file = json::object();
  file["path"] = path;
  auto result_or =
      co_await servers::call_server(servers::kLocalId, "read_file", std::move(file), std::nullopt);
  auto result = CO_TRY(std::move(result_or));
  // The object test comes first because value() throws on anything else; a missing kind reads as
  // "" and opens nothing. The asset is allowed only after the server has read the file and called
  // it a video, so an answer of {"kind":"text"} leaves the scheme as it was.
  if (result.is_object() && result.value("kind", "") == "video") {
    if (auto* window = g_window.load()) window->allow_asset(path);
  }
  co_return std::move(result);
}

// Another machine over SSH: its answer, or the failure's {"message", "fix"}.
struct InstallArgs {
  std::string line;
  std::vector<std::string> picks;
};
NOLM_JSON_RECORD(InstallArgs, "Args", field("line", &InstallArgs::line),
                 field("picks", &InstallArgs::picks))

asio::awaitable<Reply> install_on_server(InstallArgs args) {
  // The event sink carries whatever is reported along the way; the reply itself is only null or
  // the failure's record.
  auto installed = co_await machines::install_on_server(std::move(args.line), std::move(args.picks),
                                                        events::EventSink::global());
  if (!installed) co_return std::unexpected(ssh::to_json(installed.error()));
  co_return json();
}
struct LineArgs {
  std::string line;
};
NOLM_JSON_RECORD(LineArgs, "Args", field("line", &LineArgs::line))

asio::awaitable<Reply> survey_server(LineArgs args) {
  auto survey = co_await machines::survey_server(std::move(args.line));
  if (!survey) co_return std::unexpected(ssh::to_json(survey.error()));
  co_return sj::to_json(*survey);
}

// The downloaded update installed; the app then starts anew and ends.
asio::awaitable<Reply> install_update(NoArgs) {
  // The updater gets its two ways into the app as hooks. exit_app looks the window up when it is
  // called, not now, and does nothing if there is none.
  updater::UpdateShell shell;
  shell.save_windows = updater::run_before_update_exit;
  shell.exit_app = [](int code) {
    if (auto* window = g_window.load()) window->exit_app(code);
  };
  auto installed = co_await updater::install_update(std::move(shell));
  // The error is a record and not a text, so it goes through to_json where most bodies here wrap a
  // string.
  if (!installed) co_return std::unexpected(sj::to_json(installed.error()));
  co_return json();
}

// ---- terminals: sign-ins, installs and updates the user watches

struct HarnessArgs {
  records::HarnessKind harness;
};
NOLM_JSON_RECORD(HarnessArgs, "Args", field("harness", &HarnessArgs::harness))

Reply answered(const Result<>& done) {
  // For calls whose success has no value: null on success, the error as JSON otherwise.
  if (!done) return std::unexpected(json(done.error()));
  return json();
}

struct LoginTerminalArgs {
  records::HarnessKind harness;
  std::string cwd;
};
NOLM_JSON_RECORD(LoginTerminalArgs, "Args", field("harness", &LoginTerminalArgs::harness),
                 field("cwd", &LoginTerminalArgs::cwd))

asio::awaitable<Reply> open_login_terminal(LoginTerminalArgs args) {
  co_return answered(co_await harness::open_login_terminal(args.harness, std::move(args.cwd)));
}

// The page reads the agent's accounts again once the sign-in's terminal
// has run its command: "agent_login_ended" with the harness.
struct AgentLoginArgs {
  records::HarnessKind harness;
  std::optional<std::string> provider;
  std::string auth;
  std::string cwd;
};
NOLM_JSON_RECORD(AgentLoginArgs, "Args", field("harness", &AgentLoginArgs::harness),
                 field("provider", &AgentLoginArgs::provider), field("auth", &AgentLoginArgs::auth),
                 field("cwd", &AgentLoginArgs::cwd))

asio::awaitable<Reply> run_agent_login(AgentLoginArgs args) {
  // Built before args.harness is moved into the call below, since the id could not be relied on
  // afterwards. The lambda owns the finished text and touches nothing of this coroutine, so it can
  // run after the reply has been sent.
  auto ended = [payload = json({{"harness", std::string(args.harness.id())}}).dump()] {
    if (auto* window = g_window.load()) window->emit("agent_login_ended", payload);
  };
  co_return answered(co_await harness::run_agent_login(
      std::move(args.harness), std::move(args.provider), std::move(args.auth), std::move(args.cwd),
      std::move(ended)));
}

asio::awaitable<Reply> update_agent_in_terminal(HarnessArgs args) {
  co_return answered(co_await harness::update_agent_in_terminal(std::move(args.harness)));
}

asio::awaitable<Reply> install_agent_in_terminal(HarnessArgs args) {
  co_return answered(co_await harness::install_agent_in_terminal(std::move(args.harness)));
}

// Fixed text: the page chooses only where the command runs, not what it says.
constexpr const char* kGhLogin = "gh auth login --hostname github.com --git-protocol https --web";

// Answers once the terminal has started; the sign-in shows only there.
struct GhLoginArgs {
  std::optional<std::string> server;
};
NOLM_JSON_RECORD(GhLoginArgs, "Args", field("server", &GhLoginArgs::server))

asio::awaitable<Reply> run_gh_login(GhLoginArgs args) {
  // With a server named, the command runs there; otherwise it opens in a terminal on this machine.
  if (args.server)
    co_return answered(co_await servers::run_login_on_server(std::move(*args.server), kGhLogin));
  co_return answered(co_await harness::start_login_terminal(kGhLogin, std::string()));
}

// ---- other apps: the catalogue and opening a path in one of them

// A listing that fails as a task answers an empty list.
asio::awaitable<Reply> list_open_apps(NoArgs) {
  auto job = [] { return apps::scan_installed_apps(); };
  // The scan runs on a blocking thread, so that slow disk reads do not hold up the runtime's other
  // coroutines.
  auto listed = co_await runtime::spawn_blocking(job);
  json out = json::array();
  if (listed) {
    for (const auto& app : *listed) out.push_back(sj::to_json(app));
  }
  co_return out;
}

struct OpenInAppArgs {
  std::string app_path;
  std::string path;
};
NOLM_JSON_RECORD(OpenInAppArgs, "Args", field("appPath", &OpenInAppArgs::app_path),
                 field("path", &OpenInAppArgs::path))

asio::awaitable<Reply> open_in_app(OpenInAppArgs args) {
  co_return answered(co_await apps::open_in_app(args.app_path, args.path));
}

// ---- the star prompt and the update check

asio::awaitable<Reply> note_merge_for_star(NoArgs) {
  co_return json(co_await account::note_merge_for_star());
}

asio::awaitable<Reply> star_nolm(NoArgs) {
  auto starred = co_await account::star_nolm();
  if (!starred) co_return std::unexpected(json(starred.error()));
  co_return json();
}

// What the check finds reaches the page as "update_status" events.
// The channel by name, a string and nothing else.
struct Channel {
  template <class S>
  static sj::Status read(S& s, updater::UpdateChannel& out) {
    // The order matters: the branches below go by index, 0 for stable and 1 for beta. A new
    // channel needs a name here, a branch below and a case in write.
    static constexpr std::string_view kNames[] = {"stable", "beta"};
    std::string name;
    // Anything but a JSON string stops here with the string codec's own error.
    if (auto st = sj::Codec<std::string>::read(s, name); !st) return st;
    if (name == kNames[0]) {
      out = updater::UpdateChannel::Stable;
    } else if (name == kNames[1]) {
      out = updater::UpdateChannel::Beta;
    } else {
      // A name such as "nightly" fails the whole record, and the error is given the accepted
      // names; it does not fall back to stable.
      return std::unexpected(sj::unknown_variant(name, kNames));
    }
    return {};
  }
  template <class W>
  static void write(W& w, updater::UpdateChannel channel) {
    // Every value other than Beta is written as "stable", so a third channel would be mislabelled
    // until this line knows it.
    w.string(channel == updater::UpdateChannel::Beta ? "beta" : "stable");
  }
};

struct CheckArgs {
  updater::UpdateChannel channel = updater::UpdateChannel::Stable;
};
NOLM_JSON_RECORD(CheckArgs, "Args", field<Channel>("channel", &CheckArgs::channel))

asio::awaitable<Reply> check_update(CheckArgs args) {
  // Settings that cannot be built end the call before any check starts, so no event reaches the
  // page for it.
  auto settings = updater::build_check_settings();
  if (!settings) co_return std::unexpected(json(settings.error()));
  const auto channel = args.channel;
  // Captures nothing and loads the window for each event, so a window installed during the check
  // gets the later ones. The views are copied into strings because emit takes ownership of its
  // text.
  auto to_window = [](std::string_view event, std::string_view payload) -> Result<> {
    // With no window open there is no page to tell, which is no failure.
    if (auto* window = g_window.load()) window->emit(std::string(event), std::string(payload));
    return {};
  };
  auto checked = co_await updater::check_for_update(std::move(*settings), channel, to_window);
  if (!checked) co_return std::unexpected(json(checked.error()));
  co_return json();
}

// The window's own rows.
std::span<const DesktopRow> window_rows() {
  // The body's own type decides how a row runs and which record it reads: idle_seconds returns a
  // Reply and runs at once, pick_paths returns an awaitable and runs on the runtime. Changing a
  // body from one form to the other therefore changes its thread.
  static const DesktopRow rows[] = {
      {"idle_seconds", idle_seconds},
      {"set_app_selection", set_app_selection},
      {"dismiss_quit", dismiss_quit},
      {"set_window_urgent", set_window_urgent},
      {"network_hint", network_hint},
      {"pick_paths", pick_paths},
      {"paste_attachments", paste_attachments},
      {"star_nolm", star_nolm},
      {"note_merge_for_star", note_merge_for_star},
      {"run_gh_login", run_gh_login},
      {"install_agent_in_terminal", install_agent_in_terminal},
      {"list_open_apps", list_open_apps},
      {"open_in_app", open_in_app},
      {"confirm_quit", confirm_quit},
      {"check_update", check_update},
      {"notify_session", notify_session},
      {"network_offline", network_offline},
      {"install_update", install_update},
      {"read_file", read_file},
      {"open_login_terminal", open_login_terminal},
      {"update_agent_in_terminal", update_agent_in_terminal},
      {"run_agent_login", run_agent_login},
  };
  return rows;
}

// The window's rows for this machine's server and the others it talks to.
std::span<const DesktopRow> window_server_rows() {
  static const DesktopRow rows[] = {
      {"local_server", local_server},           {"list_servers", list_servers},
      {"forward_port", forward_port},           {"restart_server_now", restart_server_now},
      {"update_server", update_server},         {"server_invoke", server_invoke},
      {"reconnect_servers", reconnect_servers}, {"cancel_add_server", cancel_add_server},
      {"server_cancel", server_cancel},         {"add_server", add_server},
      {"add_ssh_server", add_ssh_server},       {"set_server_address", set_server_address},
      {"install_on_server", install_on_server}, {"survey_server", survey_server},
  };
  return rows;
}

// Every group's rows, each name once.
const std::vector<const DesktopRow*>& table() {
  // Built on first use and never freed. It holds pointers into the groups' static arrays and not
  // copies, so those arrays must last as long as the process.
  static const auto* rows = [] {
    auto* out = new std::vector<const DesktopRow*>();
    // This order is also the order of desktop_command_names. A name listed twice would only ever
    // reach its first row, as find_row stops there.
    for (auto group : {window_rows(), window_server_rows(), server_rows(), pane_rows(),
                       dictation_rows(), cloud_rows(), devaze_rows()}) {
      for (const DesktopRow& row : group) out->push_back(&row);
    }
    return out;
  }();
  return *rows;
}

void answer(const DesktopRespond& respond, const Reply& reply) {
  const json& value = reply ? *reply : reply.error();
  // By default dump throws on text that is not valid UTF-8, such as an odd file name; with replace
  // the bad bytes become U+FFFD and the page still gets its answer. The -1 keeps the JSON on one
  // line.
  respond(reply.has_value(), value.dump(-1, ' ', false, json::error_handler_t::replace));
}

// Every name is 9 to 29 bytes long: another length is no name at all.
const DesktopRow* find_row(std::string_view name) {
  // A quick way out before the scan: "quit" has 4 bytes and is refused here, "read_file" has 9 and
  // goes on. A new row whose name falls outside the range would sit in the table and never be
  // found, so widen the bounds with it.
  if (name.size() < 9 || name.size() > 29) return nullptr;
  for (const DesktopRow* row : table()) {
    if (row->name == name) return row;
  }
  return nullptr;
}

// Takes the arguments as an owned string, because the coroutine can start after the caller's view
// has gone. The row needs no copy, as it is static.
asio::awaitable<void> run_async(const DesktopRow* row, std::string args_json,
                                DesktopRespond respond) {
  answer(respond, co_await row->run_async(*row, std::move(args_json)));
}

}  // namespace

// Stores the pointer without taking ownership. Calls that come earlier see null and take their
// branch for a missing window.
void install_desktop_window(DesktopWindow* window) { g_window.store(window); }

bool handle_desktop_call(std::string_view name, std::string_view args_json,
                         DesktopRespond respond) {
  const DesktopRow* row = find_row(name);
  // Returning here leaves respond uncalled, so the caller is free to answer the name in another
  // way.
  if (!row) return false;
  if (row->run_async) {
    // The text is copied and respond moved into the coroutine, and the call returns without
    // waiting for the body. True means only that an answer is on its way.
    asio::co_spawn(runtime::Runtime::global().executor(),
                   run_async(row, std::string(args_json), std::move(respond)), asio::detached);
    return true;
  }
  // Runs on the caller's thread and responds before returning, so the view needs no copy. A body
  // that waits or reads much belongs in an async row, or it would hold that thread up.
  answer(respond, row->run_sync(*row, args_json));
  return true;
}

std::span<const std::string_view> desktop_command_names() {
  static const auto* names = [] {
    auto* out = new std::vector<std::string_view>();
    // The views point at names held by the static rows, so the returned span stays valid for the
    // whole run.
    for (const DesktopRow* row : table()) out->push_back(row->name);
    return out;
  }();
  return *names;
}

void store_app_selection(std::optional<std::string> session) {
  auto& s = selection();
  std::lock_guard lock(s.lock);
  s.session = std::move(session);
}

std::optional<std::string> app_selection() {
  auto& s = selection();
  std::lock_guard lock(s.lock);
  // Returns a copy made under the lock, so the caller holds nothing that a later store could
  // change.
  return s.session;
}

void set_pending_quit(bool pending) {
  auto& p = pending_quit_state();
  std::lock_guard lock(p.lock);
  p.pending = pending;
}

bool request_quit() {
  auto& p = pending_quit_state();
  // Held through the whole test, set and emit, so two closes at once cannot both open a request.
  // The mutex is not recursive: emit must not call back into the pending-quit functions on this
  // thread, or it would deadlock.
  std::lock_guard lock(p.lock);
  auto* window = g_window.load();
  // The first close finds false, asks the page and returns false; a second close with the prompt
  // still open returns true and the app ends. After dismiss_quit the next close asks again.
  if (p.pending) return true;
  // Nobody can answer the prompt, so the flag stays false and the app may end at once.
  if (!window) {
    log_line("[quit request emit err] the window has no page to ask");
    return true;
  }
  p.pending = true;
  window->emit("quit_requested", "null");
  return false;
}

bool pending_quit() {
  auto& p = pending_quit_state();
  std::lock_guard lock(p.lock);
  return p.pending;
}

namespace {

using WindowAnswer = std::expected<json, std::string>;

WindowAnswer selected_session(DesktopWindow* window, const json&) {
  if (!window) return std::unexpected("Nolm is not ready yet.");
  // The page's selection counts only while the user is looking at it.
  auto shown = window->has_focus() ? app_selection() : std::nullopt;
  return shown ? json(*shown) : json();
}

// The main window to the front, and the page told which session to open.
void show_session_window(DesktopWindow& window, const std::string& session_id) {
  // The window comes forward before the page is told, and the id travels as a JSON string: abc is
  // sent as "abc", quotes included.
  window.raise();
  window.emit("notification_activated", json(session_id).dump());
}

WindowAnswer show_session(DesktopWindow* window, const json& args) {
  // The order of the tests matters: on a const object, indexing a missing key is undefined, so
  // contains must come first. The arguments are judged before the window, so a malformed call gets
  // the same error with or without one.
  if (!args.is_object() || !args.contains("sessionId") || !args["sessionId"].is_string())
    return std::unexpected("show_session wants a sessionId");
  if (!window) return std::unexpected("Nolm is not ready yet.");
  show_session_window(*window, args["sessionId"].get<std::string>());
  return json();
}

// What the window answers when another program asks it through the server.
struct WindowCallRow {
  std::string_view name;
  // The window may be null here, and each function has to test it before use.
  WindowAnswer (*run)(DesktopWindow* window, const json& args);
};
constexpr WindowCallRow kWindowCalls[] = {
    {"selected_session", selected_session},
    {"show_session", show_session},
};

}  // namespace

std::optional<std::expected<json, std::string>> answer_window_call(std::string_view cmd,
                                                                   const json& args) {
  // An unknown name gives an empty outer optional, while a known call that fails gives a filled
  // one holding the error, so the caller can tell "not mine" from "mine, but failed".
  for (const auto& row : kWindowCalls) {
    if (row.name == cmd) return row.run(g_window.load(), args);
  }
  return std::nullopt;
}

}  // namespace nolm::desktop_commands
