#pragma once
// The Tailscale command-line tool: finding it, running it, reading its
// status and serve status, bringing it up for a sign-in and serving this
// machine's local server over the tailnet.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "json/codec.h"
#include "relay_bridge/tailscale_need.h"
#include "runtime/child_process.h"

namespace nolm::machines {

namespace fs = std::filesystem;
namespace asio = boost::asio;

// How long one run of the tool may take.
inline constexpr std::chrono::milliseconds kTailscaleLimit = std::chrono::seconds(15);
// Where Tailscale's sign-in addresses begin (28 bytes).
inline constexpr std::string_view kTailscaleLoginPrefix = "https://login.tailscale.com/";

// "tailscale" on PATH, or none.
std::optional<fs::path> find_tailscale();

// The tool with TAILSCALE_BE_CLI=1, standard input empty and piped output;
// with `elevate`, through "sudo -n".
runtime::Command tailscale_command(const fs::path& tool, bool elevate,
                                   const std::vector<std::string>& args);

struct RunOutput {
  bool success = false;  // exited with status 0 within the limit
  std::string text;      // standard output, then standard error
};

// A run past `limit` is stopped and unsuccessful, with what it printed by
// then. Errors: "could not run tailscale: cause" when it cannot be started.
asio::awaitable<Result<RunOutput>> run_tailscale(runtime::Command command,
                                                 std::chrono::milliseconds limit);

namespace tailscale {
struct Peer {
  std::string dns_name;
};
NOLM_JSON_RECORD(Peer, "Peer", field("DNSName", &Peer::dns_name, kDefault))

// What is read of "status --json"; a wrong type or a repeated key fails it.
struct Status {
  std::string backend_state;
  std::string auth_url;
  std::optional<Peer> self;
  std::optional<std::vector<std::string>> cert_domains;
};
NOLM_JSON_RECORD(Status, "Status", field("BackendState", &Status::backend_state, kDefault),
                 field("AuthURL", &Status::auth_url, kDefault),
                 field("Self", &Status::self, kDefault),
                 field("CertDomains", &Status::cert_domains, kDefault))
}  // namespace tailscale

// The status read from the output's first "{" to its end (only white
// space after it), or none.
std::optional<tailscale::Status> parse_tailscale_json(std::string_view output);

// Running with a tailnet name and certificate domains.
struct TailscaleReady {
  std::string name;
};
using TailscaleDiagnosis = std::variant<TailscaleReady, relay_bridge::TailscaleNeed>;

TailscaleDiagnosis tailscale_backend_state(const tailscale::Status& status, bool fix);

// The tool, then "status --json" (its exit status not looked at): need
// "install" without the tool, "start" when no status can be read, else the
// backend's state ("fix" false for a running backend).
asio::awaitable<TailscaleDiagnosis> check_tailscale(
    std::chrono::milliseconds limit = kTailscaleLimit);

// What "serve status --json" sends from "/" of "{host}:443": its "Proxy"
// (a string as it is, another value as its JSON text), or, for a handler
// without one, the handler's compact JSON text; none when a key above it is
// missing.
std::optional<std::string> serve_proxy_target(const nlohmann::json& serve_status,
                                              std::string_view host);

// The first white-space separated word that begins with the sign-in prefix.
std::optional<std::string> tailscale_login_url(std::string_view text);

// Finds the first sign-in address in text that comes in pieces, holding
// back only the word still open at the end of the last piece.
class LoginUrlScanner {
 public:
  // The address once one was seen (the same from then on).
  const std::optional<std::string>& feed(std::string_view piece);
  const std::optional<std::string>& found() const { return found_; }

 private:
  std::string open_word_;
  std::optional<std::string> found_;
};

// The output asks for root or for an operator.
bool tailscale_permission_denied(std::string_view text);

// USER, else USERNAME, else empty.
std::string operator_user();

// The first line that is not blank, trimmed; else the fallback.
std::string first_output_line(std::string_view text, std::string_view fallback);

// Starts "tailscale up" and answers the sign-in address it prints within
// `limit`, or none (already signed in, or nothing printed yet); the process
// is kept running for the sign-in until a later call replaces it. Errors:
// "Tailscale is not installed", "could not run tailscale: {}", the first
// line it printed when it failed ("tailscale up failed" without one).
asio::awaitable<Result<std::optional<std::string>>> tailscale_up(
    std::chrono::milliseconds limit = kTailscaleLimit);

// The pid of the "tailscale up" kept for its sign-in, if any.
std::optional<int> pending_sign_in_pid();

// This machine's tailnet name without its trailing dots, or none.
asio::awaitable<std::optional<std::string>> tailscale_dns_name(
    std::chrono::milliseconds limit = kTailscaleLimit);

// "tailscale-serve" in the data directory: the target this program last
// served, then a line feed. None without a data directory.
asio::awaitable<std::optional<fs::path>> tailscale_serve_file();

// The local address served at "/" of "{host}:443", or none.
asio::awaitable<std::optional<std::string>> tailscale_serve_target(
    const fs::path& tool, std::string_view host, std::chrono::milliseconds limit = kTailscaleLimit);

struct Serving {};
struct ServeFailed {
  std::string message;
};
using ServeOutcome = std::variant<Serving, relay_bridge::TailscaleNeed, ServeFailed>;

// Serves http://127.0.0.1:{port} at HTTPS 443 of `host`, unless something
// else (not recorded as ours) is served there.
asio::awaitable<ServeOutcome> tailscale_serve(std::string host, uint16_t port,
                                              std::chrono::milliseconds limit = kTailscaleLimit);

// Turns off the serving this program set up: only while Tailscale still
// serves the marker's target ("serve --https=443 --set-path=/ off"); a stale
// marker is deleted without running anything. The tool's trimmed output when
// the command ran and failed (the marker then stays); none otherwise. Runs
// under the process-wide Tailscale lock, as tailscale_serve does.
asio::awaitable<std::optional<std::string>> stop_tailscale_serve(
    std::chrono::milliseconds limit = kTailscaleLimit);

// Whether this machine can install, start or sign in Tailscale by itself:
// never here.
asio::awaitable<bool> can_repair_tailscale();

}  // namespace nolm::machines
