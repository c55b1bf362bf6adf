#pragma once
// The desktop page's own command table: 92 names, each a row with its
// argument record (commands/desktop/row.h), read by key from the call's
// object, run at once or on the runtime, and answered exactly once. Every
// other name is the dispatcher's and reaches it through `server_invoke`.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <expected>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

namespace nolm::desktop_commands {

// What the table needs of the window; the shell installs it.
class DesktopWindow {
 public:
  virtual ~DesktopWindow() = default;
  virtual void set_urgent(bool urgent) = 0;
  // Seconds since the user last touched the screen; none where it is unknown.
  virtual std::optional<double> idle_seconds() = 0;
  virtual bool has_focus() = 0;
  // Un-minimises, shows and focuses the window.
  virtual void raise() = 0;
  // The page may read this file through the asset scheme from now on.
  virtual void allow_asset(std::string path) = 0;
  // An event for the page: its name and payload as JSON text.
  virtual void emit(std::string event, std::string payload) = 0;
  // Ends the app with `code` once the UI thread gets to it.
  virtual void exit_app(int code) = 0;
  // A desktop notification of a session, shown without waiting; a click
  // on it shows the session as "show_session" does.
  virtual void notify(std::string session_id, std::string title, std::string body) = 0;
  // The native picker: `done` gets the chosen paths, none when cancelled.
  virtual void pick_paths(std::optional<std::string> title, bool directory, bool multiple,
                          std::function<void(std::optional<std::vector<std::string>>)> done) = 0;
  // The clipboard's attachments, a pasted image saved under `paste_dir`.
  virtual void paste_attachments(
      std::string paste_dir,
      std::function<void(std::expected<std::vector<std::string>, std::string>)> done) = 0;
};
// The installed window lives until the process ends.
void install_desktop_window(DesktopWindow* window);

// One answer: ok with the value's JSON, or the failure value's JSON (a text
// is a JSON string).
using DesktopRespond = std::function<void(bool ok, std::string json)>;

// False for a name not in the table (nothing is taken over); otherwise the
// call has been answered or will be.
bool handle_desktop_call(std::string_view name, std::string_view args_json, DesktopRespond respond);

// The table's names in its order (tests).
std::span<const std::string_view> desktop_command_names();

// The window's slot of the shown session; the page sets it.
void store_app_selection(std::optional<std::string> session);
std::optional<std::string> app_selection();

// A close of the window or the "quit" item: true when the app is to end at
// once (a request is already open, or no window to ask); otherwise the
// request is open and the page has "quit_requested".
bool request_quit();

// The quit prompt's flag, which the quit flow sets.
void set_pending_quit(bool pending);
bool pending_quit();

// The calls this machine's server forwards that the window answers: the
// selected session while the window has focus, and showing a session. None
// for every other name (the servers' registry answers those).
std::optional<std::expected<nlohmann::json, std::string>> answer_window_call(
    std::string_view cmd, const nlohmann::json& args);

// The dictation calls this machine's server forwards (the overlay's, the
// page's in a browser, a phone's), through the app's recorder.
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> answer_dictation_call(
    std::string command, nlohmann::json args);

}  // namespace nolm::desktop_commands
