#pragma once
// The live server table, in this build "local" only: this machine's headless
// server, reached over one kept WebSocket link as an app host. Calls go out
// numbered from one process-wide counter and are matched to their answers
// by id; a ticket lets the page cancel a call before or while it waits.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

namespace nolm::desktop_link {

namespace asio = boost::asio;

inline constexpr std::string_view kLocal = "local";

// A call's answer value, or its error value (usually a JSON text).
using CallResult = std::expected<nlohmann::json, nlohmann::json>;

// How long a call to "local" waits for the link, and how often it looks.
struct LocalWait {
  std::chrono::milliseconds limit = std::chrono::seconds(20);
  std::chrono::milliseconds poll = std::chrono::milliseconds(100);
};
void set_local_wait(LocalWait wait);

asio::awaitable<CallResult> call_server(std::string id, std::string cmd, nlohmann::json args,
                                        std::optional<std::string> ticket);

// Ends the call under `ticket` with "cancelled" (telling the server), or
// remembers the ticket for a call not yet made (at most 64 of them).
void server_cancel(const std::string& ticket);

// The table as the interface sees it, and its "local" entry.
nlohmann::json servers_snapshot();
nlohmann::json local_server_view();

// "servers_changed" with the list and "local_server_changed" with the
// local entry, through the installed emitter.
void emit_servers_changed();

// Where the link's pushed events and the table's own go: the event name and
// its payload as JSON text.
using EventEmitter = std::function<void(std::string event, std::string payload)>;
void set_event_emitter(EventEmitter emitter);

// A call that the server forwards to this app: its answer value or error
// text, both as JSON text.
struct AppAnswer {
  bool ok = false;
  std::string json;
};
using AppCallHandler =
    std::function<asio::awaitable<AppAnswer>(std::string cmd, std::string args_json)>;

// Keeps the link to the server that "serve-port" in `data_dir` names: reads
// the port, checks whom the token would go to, sends the hello as an app
// host, and comes back after a lost link. Never returns.
asio::awaitable<void> keep_local_server(std::filesystem::path data_dir, AppCallHandler on_call);

}  // namespace nolm::desktop_link
