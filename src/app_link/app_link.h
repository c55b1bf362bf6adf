#pragma once
// The headless server's side of its desktop app: whether this process is the
// headless server, and handing the app a command that only it can carry out.

#include <expected>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

namespace nolm::app_link {

namespace asio = boost::asio;

// Set once, before the headless server serves; never cleared. Read without
// waiting.
bool is_headless_server();
void mark_headless_server();
// The switch that picks the agents' browser: the headless build in the
// headless server, the embedded one in the desktop program. The same flag.
bool uses_headless_browser();
// Tests that play both modes in one process.
void unmark_headless_server_for_tests();

struct NoAppHost {};
// The app's answer: its value, its error text, or that no app is connected.
// A host's failure whose "err" is not a text: the value itself, passed on.
struct AppFailure {
  std::string json_text;  // compact
};
using AppReply = std::variant<nlohmann::json, std::string, NoAppHost, AppFailure>;

// Sends the command to the desktop app connected to this server and waits
// for its answer. No app can connect before the server's WebSocket link
// exists, so until then every command finds none.
asio::awaitable<AppReply> forward_to_app(std::string command, nlohmann::json args);

// Compact JSON text of a value, or the writer's error (a text that is not
// valid UTF-8, for one) in place of an altered text.
std::expected<std::string, std::string> write_json_text(const nlohmann::json& value);

}  // namespace nolm::app_link
