#pragma once
// The machines this server knows ("servers.json") and shares with its
// clients: the lookup before anything is forwarded to one, the address and
// token that reach it, and the notification that sharing changed. This
// build reaches machines directly at their "ws://" address only.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "json/codec.h"

namespace nolm::events {
class EventSink;
}

namespace nolm::machines {

namespace asio = boost::asio;

// One entry of "servers.json"; the keys this build does not read (an SSH
// target among them) are kept and written back.
struct Machine {
  std::string id;
  std::string name;
  std::string url;   // the server's WebSocket address; empty when reached over SSH
  bool off = false;  // switched off by the user
  nlohmann::json extra;
  friend bool operator==(const Machine&, const Machine&) = default;
};
NOLM_JSON_RECORD_DESC(Machine, record<Machine>("Saved", field("id", &Machine::id),
                                               field("name", &Machine::name),
                                               field("url", &Machine::url, kDefault),
                                               field("off", &Machine::off, kDefault | kOmitFalse))
                                   .keep_unknown(&Machine::extra))

// "servers.json" as a list; a missing or blank file is empty, and so is one
// that cannot be read, after "[servers read err] {}" is logged.
asio::awaitable<std::vector<Machine>> load_servers();

// "server:{id}": the machine's token in the credential store.
std::string server_key(std::string_view id);

// {"machines":[{"id","name"}…],"on":shareMachines}: the machines offered
// (not switched off, in list order; none while sharing is off, as no
// machine holds a task of this one in this build).
asio::awaitable<nlohmann::json> share_state();

// Stores "shareMachines", emits "machines_shared" with the share state and
// raises machines_changed; answers the share state.
asio::awaitable<Result<nlohmann::json>> set_share_machines(bool on, events::EventSink& sink);

// The shared machine named `name` (exactly), or "this server does not share
// its machines" / "this server shares no such machine".
asio::awaitable<std::expected<Machine, std::string>> find_shared_machine(std::string name);
asio::awaitable<bool> is_machine_shared(std::string name);

struct MachineAddress {
  std::string address;  // "ws://…" or "wss://…"
  std::string token;
};

// The machine's server address and its stored token.
asio::awaitable<std::expected<MachineAddress, std::string>> open_machine_server(Machine machine);

// find_shared_machine, then open_machine_server.
asio::awaitable<std::expected<MachineAddress, std::string>> machine_endpoint(std::string name);

// Emits "machines_shared" with the share state again; never fails.
asio::awaitable<void> announce_shared_machines(events::EventSink& sink);

// Forgets the cached connection of the machine at `address`. Machines
// reached directly keep no connection here, so there is nothing to forget
// yet.
void drop_machine_connection(std::string_view name, std::string_view address);

// One waiter on machines_changed: a raise while it is not waiting is kept
// (one at most), so none is missed between two waits. Its wait can be
// cancelled. It stops being raised once its last owner drops it.
class MachineWatch : public std::enable_shared_from_this<MachineWatch> {
 public:
  explicit MachineWatch(const asio::any_io_executor& executor);
  // Returns true once a raise came since the last return; false when
  // cancelled. To be awaited on the watch's executor.
  asio::awaitable<bool> changed();
  // Both from any thread.
  void cancel();
  void raise();

 private:
  asio::any_io_executor executor_;
  asio::steady_timer timer_;
  // Touched on the executor only.
  bool raised_ = false;
  bool cancelled_ = false;
};

std::shared_ptr<MachineWatch> watch_machines(const asio::any_io_executor& executor);
// machines_changed: wakes every watcher.
void raise_machines_changed();

}  // namespace nolm::machines
