#pragma once
// Starts the desktop app's registry of servers: the stored servers and this
// machine's own server ("local") each get their connection task, and the
// server requests of orchestration are answered from the live table.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "server_registry/machine_times.h"
#include "ssh/failure.h"

namespace nolm::events {
class EventSink;
}
namespace nolm::machines {
class AddCancel;
}

namespace nolm::servers {

struct StartOptions {
  // The program the local path starts with "--serve" (empty: this one).
  std::filesystem::path executable;
  // Whether the local path starts this machine's server when none answers
  // and restarts one started from another program; false links only to the
  // server that "serve-port" names.
  bool start_local = true;
  // Tests set these small.
  std::optional<std::chrono::milliseconds> retry_base, retry_cap, read_limit, ping_every,
      local_pause, local_wait, carrier_poll;
  // Whether the hourly read of the published releases runs (the desktop app).
  bool release_refresh = false;
  // Between the presence task's passes (10 s).
  std::optional<std::chrono::milliseconds> presence_pass;
  // The waits of sandbox and cloud machines.
  std::optional<MachineTimes> machine_times;
  // When set, Nolm Cloud is synced this often and the sandbox poller runs
  // (the desktop app: every 30 s).
  std::optional<std::chrono::milliseconds> cloud_period;
};

// Once, at start: the table from "servers.json" plus "local", events on
// `sink`, and the registry installed for orchestration's server requests.
boost::asio::awaitable<void> keep_local_server(events::EventSink& sink, StartOptions options = {});

// This machine's server now and at login: the login entry "Nolm" written
// when it differs, and a start of `executable` (empty: `login_server_program`) with
// "--serve" unless one was started less than 5 s ago or the server is being
// stopped. Errors: "no path to this binary", the data directory's, the
// log's, "could not start the dev server: {}".
boost::asio::awaitable<Result<void>> ensure_login_server(std::filesystem::path executable);

// The program the login server runs when none is set: "nolm-serve" beside
// `self` when it is there and runnable, else `self`.
std::filesystem::path login_server_program(const std::filesystem::path& self);

// Add commands, with an optional ticket that "cancel_add_server" cancels.
boost::asio::awaitable<Result<nlohmann::json>> add_server_command(
    std::string url, std::string token, std::optional<std::string> name,
    std::optional<std::string> ticket);
boost::asio::awaitable<Result<nlohmann::json>> add_ssh_server_command(
    std::string line, std::optional<std::string> name, std::optional<std::string> ticket);
// The same add with the SSH check's failure kept whole, its fix included,
// for the window's dialog; any other failure is its text.
using AddSshFailure = std::variant<std::string, ssh::SshFailure>;
boost::asio::awaitable<std::expected<nlohmann::json, AddSshFailure>> add_ssh_server_checked(
    std::string line, std::optional<std::string> name, std::optional<std::string> ticket);

// An add in progress that "cancel_add_server" may cancel: the guard keeps
// its ticket registered until it is dropped; a later add with the same
// ticket takes the ticket over, and dropping either guard unregisters it.
class AddTicketGuard {
 public:
  explicit AddTicketGuard(std::optional<std::string> ticket);
  ~AddTicketGuard();
  AddTicketGuard(const AddTicketGuard&) = delete;
  AddTicketGuard& operator=(const AddTicketGuard&) = delete;
  machines::AddCancel& cancel() { return *cancel_; }

 private:
  std::optional<std::string> ticket_;
  std::shared_ptr<machines::AddCancel> cancel_;
};
AddTicketGuard register_add_ticket(std::optional<std::string> ticket);
// Wakes the add holding the ticket; a wake before it waits is kept. An
// unknown ticket is ignored.
void cancel_add_ticket(const std::string& ticket);
// Points a stored server at a new address, once it answers there with the
// token kept for it. A name that was the old default follows the new host.
// "no such server", "not an address: {}", the hello's failures.
boost::asio::awaitable<Result<>> set_server_address_command(std::string id, std::string url);

}  // namespace nolm::servers
