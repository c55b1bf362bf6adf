#pragma once
// The machines this server knows ("servers.json") and shares with its
// clients: the lookup before anything is forwarded to one, the address and
// token that reach it, and the notification that sharing changed.

#include <filesystem>
#include <memory>
#include <mutex>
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
#include "ssh/target.h"

namespace nolm::events {
class EventSink;
}

namespace nolm::machines {

namespace asio = boost::asio;

// The link of a machine to a boat sandbox.
struct BoatLink {
  std::string id;
  std::optional<std::string> endpoint;
  friend bool operator==(const BoatLink&, const BoatLink&) = default;
};
NOLM_JSON_RECORD(BoatLink, "BoatLink", field("id", &BoatLink::id),
                 field("endpoint", &BoatLink::endpoint, kDefault | kOmitNone))

// One entry of "servers.json"; keys this build does not know are kept in
// `extra` and written back after the known ones. The nested "ssh" and
// "boat" records drop theirs.
struct ServerConfig {
  std::string id;
  std::string name;
  std::string url;                     // the server's WebSocket address; empty while none is known
  std::optional<ssh::Target> ssh;      // reached over SSH at this destination
  bool off = false;                    // switched off by the user
  bool beta = false;                   // updates from the beta channel
  std::optional<std::string> ignored;  // the release the user chose to skip
  std::optional<BoatLink> boat;
  std::optional<std::string> cloud;
  std::optional<std::string> os;
  nlohmann::json extra;
  friend bool operator==(const ServerConfig&, const ServerConfig&) = default;
};
NOLM_JSON_RECORD_DESC(ServerConfig,
                      record<ServerConfig>("Saved", field("id", &ServerConfig::id),
                                           field("name", &ServerConfig::name),
                                           field("url", &ServerConfig::url, kDefault),
                                           field("ssh", &ServerConfig::ssh, kOmitNone),
                                           field("off", &ServerConfig::off, kDefault | kOmitFalse),
                                           field("beta", &ServerConfig::beta,
                                                 kDefault | kOmitFalse),
                                           field("ignored", &ServerConfig::ignored, kOmitNone),
                                           field("boat", &ServerConfig::boat, kOmitNone),
                                           field("cloud", &ServerConfig::cloud, kOmitNone),
                                           field("os", &ServerConfig::os, kOmitNone))
                          .keep_unknown(&ServerConfig::extra))

// "servers.json" as a list; a missing or blank file is empty, and so is one
// that cannot be read, after "[servers read err] {}" is logged.
asio::awaitable<std::vector<ServerConfig>> load_servers();

// "servers.json" in the data directory, which is not made here.
asio::awaitable<Result<std::filesystem::path>> servers_path();

// "server:{id}": the machine's token in the credential store.
std::string server_key(std::string_view id);

// The ids of the machines that run a task of this one ("remote-tasks.json");
// empty when the file cannot be read.
asio::awaitable<std::vector<std::string>> machines_with_remote_tasks();

// The machines offered: those not switched off, in list order; with sharing
// off only those running a task of this one.
asio::awaitable<std::vector<ServerConfig>> shared_machines(bool sharing_on);

// {"machines":[{"id","name"}…],"on":shareMachines}.
asio::awaitable<nlohmann::json> share_machines();

// {"id", "name"} of each machine, in order: how the interface lists them.
nlohmann::json machine_entries(const std::vector<ServerConfig>& machines);

// Stores "shareMachines", emits "machines_shared" with the share state and
// raises machines_changed; answers the share state.
asio::awaitable<Result<nlohmann::json>> set_share_machines(bool on, events::EventSink& sink);

// The offered machine with that id, else the one with exactly that name;
// else "this server does not share its machines" (sharing off) / "this
// server shares no such machine".
asio::awaitable<std::expected<ServerConfig, std::string>> find_shared_machine(
    std::string reference);
asio::awaitable<bool> is_machine_shared(std::string reference);

struct MachineAddress {
  std::string address;  // "ws://…" or "wss://…"
  std::string token;
};

// Where the machine's server answers and its token: a direct machine's
// address and stored token (empty when none is stored); an SSH machine's
// live tunnel, else a new one (the far server started when needed) that is
// kept while the machine is listed and on, and retired otherwise.
asio::awaitable<std::expected<MachineAddress, std::string>> machine_endpoint(ServerConfig machine);

// find_shared_machine, then machine_endpoint of that machine.
asio::awaitable<std::expected<MachineAddress, std::string>> machine_endpoint(std::string reference);

// Emits "machines_shared" with the share state and raises machines_changed;
// never fails. One that began before another that has already told the
// same sink its state emits nothing: its state may be the older.
asio::awaitable<void> announce_share_state(events::EventSink& sink);
// A machine's first task in "remote-tasks.json" starts announce_share_state
// on the process-wide sink (add_remote_task's hook); set at start.
void install_first_task_announcement();

// One waiter on machines_changed(): a raise while it is not waiting is kept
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

// The process-wide notification that the shared machines may have changed:
// a raise wakes every watch taken before it.
class MachinesChanged {
 public:
  std::shared_ptr<MachineWatch> watch(const asio::any_io_executor& executor);
  void raise();

 private:
  std::mutex mutex_;
  std::vector<std::weak_ptr<MachineWatch>> watchers_;  // guarded by mutex_
};
MachinesChanged& machines_changed();

}  // namespace nolm::machines
