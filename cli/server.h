#pragma once
// This machine's headless server: started in the background and at sign-in
// (the "Nolm server" autostart entry), found by its "serve-port", stopped,
// run in the foreground, its status and tunnel; and the local services the
// set-up and the update share.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "cli/command.h"
#include "cli/values.h"

namespace nolm::cli {

// NOLM_HOME when set and not empty (as it stands), else ".nolm" in the home
// folder; "could not resolve your home directory" without one.
Result<std::filesystem::path> server_data_dir();
bool nolm_home_set();

// The desktop app's install record names an existing regular file.
bool app_image_installed();
// The desktop app runs this machine's server (and keeps the client up to date).
bool app_keeps_cli();
// "the Nolm app runs this machine's server" when app_keeps_cli.
Result<void> refuse_if_app();

// "nolm-serve" beside the running nolm.
Result<std::filesystem::path> find_serve_binary();
// The pid text of "serve-port" while that process holds "serve.lock".
std::optional<std::string> find_running_server();

// The lines that say the server runs and starts at sign-in, with a note
// when it was running already; the caller prints them.
Result<std::string> start_background_server();
Result<void> stop_background_server();

inline constexpr std::string_view kRestartHint = "nolm server stop; nolm server start";

enum class ServiceOp { TunnelOn = 0, TunnelOff = 1, Start = 2, Status = 3, Stop = 4 };
Result<void> run_service_command(ServiceOp op, std::optional<TunnelVia> via = {});

// Comes back only with an error: otherwise the client ends as the server did.
Result<void> run_server_foreground(const std::vector<std::string>& args);

// The hidden `tunnel PORT`: asks for the tunnel only.
Result<void> send_remote_access(bool on, std::optional<TunnelVia> via);

Result<std::string> read_serve_token();
// The public address, or nothing yet.
Result<std::optional<std::string>> read_tunnel_url();

// How `server tunnel on` watches for the public address: 240 checks half a
// second apart, two minutes in all.
struct TunnelWait {
  int checks = 240;
  std::chrono::milliseconds interval{500};
};
// The text announcing the public address once "tunnel-url" has one; after
// the last miss, the two-minute message for the way asked for.
Result<std::string> await_tunnel_up(std::optional<TunnelVia> via, TunnelWait wait = {});

// Removes the tunnel unit older releases installed.
Result<void> retire_tunnel_unit();

// The `server` group, the commands of the other server files among them.
void declare_server(Commands& commands);
// The hidden `setup`, `serve`, `service` and `tunnel`, the spellings before `server`.
void declare_old_server_spellings(Commands& commands);

}  // namespace nolm::cli
