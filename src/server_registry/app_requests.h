#pragma once
// What the requests this machine's server leaves to the desktop app meet
// there. The command layer answers the server requests from the registry
// installed here (keep_local_server installs the live one); the app's
// link runs the requests through the command layer's answers, which the
// shell installs before the registry starts.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "protocol/request.h"
#include "protocol/response.h"
#include "ssh/target.h"

namespace nolm::events {
class EventSink;
}

namespace nolm::servers {

namespace asio = boost::asio;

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

// Installed at start; none before, and then the server requests are not
// available.
void use_server_registry(std::shared_ptr<ServerRegistry> registry);
std::shared_ptr<ServerRegistry> installed_server_registry();

// A request answered in this process: browser actions and the server
// requests.
using RequestAnswer = asio::awaitable<Result<protocol::Response>> (*)(
    const protocol::Request& request, events::EventSink& sink);
// A request made ready for another machine, as the line its "orchestrate"
// command reads.
using RemoteLine = asio::awaitable<Result<nlohmann::json>> (*)(protocol::Request request);
struct RequestCalls {
  RequestAnswer answer = nullptr;
  RemoteLine remote_line = nullptr;
};
// Installed once by the shell, before the registry starts; without it the
// server's requests answer "Nolm is not ready yet.".
void install_request_calls(RequestCalls calls);

}  // namespace nolm::servers
