#pragma once
// The requests the request handler leaves: the five server requests
// (add_server, list_servers, remove_server, rename_server, set_server_on)
// and on_machine. The headless server hands them to a connected desktop app
// first; without one it answers the server requests from "servers.json".
// The desktop app answers them from its live registry of servers.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "protocol/request.h"
#include "protocol/response.h"
#include "ssh/target.h"

namespace nolm::events {
class EventSink;
}

namespace nolm::orchestration {

namespace asio = boost::asio;

// Whether the newest connected app runs browser requests (its offer's "browser").
bool app_takes_browser();

// The app, when one is connected to this headless server, else
// answer_left_requests; a browser request only to an app that runs them.
// The app's error becomes the `error` answer.
asio::awaitable<Result<protocol::Response>> answer_via_app(const protocol::Request& request,
                                                           events::EventSink& sink);

// The server requests from "servers.json" in the headless server, from the
// registry in the desktop app; "{} is not answered here" for anything else.
asio::awaitable<Result<protocol::Response>> answer_left_requests(const protocol::Request& request,
                                                                 events::EventSink& sink);

// The headless server's own answers.
asio::awaitable<Result<protocol::Response>> answer_headless_server_request(
    const protocol::Request& request, events::EventSink& sink);

// ------------------------------------------------------------ the desktop app's registry

// One entry of the desktop app's live list of servers, as copied out.
struct ServerSnapshot {
  std::string id;
  std::string name;
  std::string url;
  std::optional<ssh::Target> ssh;
  bool off = false;
  std::string status;  // "connecting", "connected" or "disconnected"
  std::optional<std::string> error;
  bool relayed = false;  // reached through the relay: no configured server
};

// What the server requests need of the desktop app's registry of servers.
class ServerRegistry {
 public:
  virtual ~ServerRegistry() = default;
  virtual std::vector<ServerSnapshot> snapshot() = 0;
  virtual asio::awaitable<Result<ServerSnapshot>> add_server(std::string address, std::string token,
                                                             std::optional<std::string> name) = 0;
  virtual asio::awaitable<Result<ServerSnapshot>> add_ssh_server(
      std::string address, std::optional<std::string> name) = 0;
  virtual asio::awaitable<Result<>> rename_server(std::string id, std::string name) = 0;
  virtual asio::awaitable<Result<>> set_server_on(std::string id, bool on) = 0;
  // Takes the configured entry out of the list and stops its connection,
  // with the relayed entries that went with it: their ids; none when there
  // was no such entry (gone meanwhile, or relayed).
  virtual std::optional<std::vector<std::string>> take_out(std::string id) = 0;
  virtual asio::awaitable<Result<>> persist() = 0;
  virtual void emit_servers_changed() = 0;
};

// The desktop app installs its registry at start; without one its server
// requests are not available.
void use_server_registry(std::shared_ptr<ServerRegistry> registry);

asio::awaitable<Result<protocol::Response>> add_requested_server(protocol::AddServer req,
                                                                 ServerRegistry& registry);
asio::awaitable<Result<protocol::Response>> answer_app_server_request(
    const protocol::Request& request, ServerRegistry& registry);

}  // namespace nolm::orchestration
