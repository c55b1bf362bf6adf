#pragma once
// The link to another machine's server: a WebSocket connection of its own
// for each request, opened at the machine's address (its SSH tunnel's, for
// a machine reached over SSH) with the token in its hello, carrying one
// `Call` with the id 1 and closed once it is answered. Nothing of a link
// outlives its request, so a far server started again is reached at once.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "base/failure.h"
#include "json/codec.h"
#include "machines/machines.h"

namespace nolm::machines {

namespace asio = boost::asio;

// Host, port and target of a "ws://host[:port][/path]" or "wss://…"
// address; none for any other form.
struct PlainAddress {
  std::string host;
  std::string port;
  std::string target;
  bool tls = false;  // "wss://"
};
std::optional<PlainAddress> split_ws_address(std::string_view address);

inline constexpr std::chrono::milliseconds kMachineAnswerLimit = std::chrono::seconds(120);
inline constexpr std::chrono::milliseconds kHelloLimit = std::chrono::seconds(5);

// What a server's first answer to an accepted hello says of it.
struct Welcome {
  std::optional<std::string> version;
  std::optional<std::string> release;
  bool stale = false;
  std::optional<std::string> os;
  bool forwarding = false;
  bool dictation = false;
  bool transcription = false;
  std::optional<bool> app;  // none: not told
  bool dev = false;
  std::optional<std::string> identity;
  friend bool operator==(const Welcome&, const Welcome&) = default;
};
NOLM_JSON_RECORD(Welcome, "Welcome", field("version", &Welcome::version, kDefault),
                 field("release", &Welcome::release, kDefault),
                 field("stale", &Welcome::stale, kDefault), field("os", &Welcome::os, kDefault),
                 field("forwarding", &Welcome::forwarding, kDefault),
                 field("dictation", &Welcome::dictation, kDefault),
                 field("transcription", &Welcome::transcription, kDefault),
                 field("app", &Welcome::app, kDefault), field("dev", &Welcome::dev, kDefault),
                 field("identity", &Welcome::identity, kDefault))

// The record from a parsed answer, as an object or an array of its fields.
std::expected<Welcome, std::string> read_welcome(const nlohmann::json& value);

// A frame read on a link as JSON: a text frame's text, a binary frame's
// inflated as raw DEFLATE (at most 64 MiB of valid UTF-8); none for a frame
// that is neither JSON nor inflates to it.
std::optional<nlohmann::json> answer_frame_value(std::string_view bytes, bool binary);
// A frame's JSON text: a text frame's bytes, a binary frame's inflated as
// raw DEFLATE (at most 64 MiB); none for a binary frame that does not
// inflate.
std::optional<std::string> frame_text(std::string_view bytes, bool binary);

// The answer to call `id` in `frame`: its "err" (a text as it is, anything
// else as compact JSON), else its "ok", else null; none when the frame
// answers no such call.
std::optional<std::expected<nlohmann::json, std::string>> call_answer(const nlohmann::json& frame,
                                                                      std::uint64_t id);

// What of a link's failures its callers tell apart. `answered` is the far
// server's own "err" answer, its text as it came. `unreachable` ("{name}:
// {why}", the link did not open), `timed_out` ("{name} did not answer in
// time") and `closed` ("{name} closed the connection before it answered")
// name the machine already; `broken` is the system's error of a write or
// read on the open link, `off_loopback` the caller's own refusal. A caller
// that keeps other failures of its own in the same result has them as
// `other`, and the "too old" answer of a server that lacks a command as
// `too_old` (it names the machine too).
enum class LinkKind {
  other,
  answered,
  unreachable,
  timed_out,
  closed,
  broken,
  off_loopback,
  too_old
};
struct LinkError : Failure<LinkKind> {
  LinkError(std::string text) : Failure{LinkKind::other, std::move(text)} {}
  LinkError(LinkKind kind, std::string text) : Failure{kind, std::move(text)} {}
  // For `unreachable`, the link's failure without the machine's name.
  std::string why;
};
template <typename T>
using LinkAnswer = std::expected<T, LinkError>;

// "{name}: {why}" for a link that did not open.
LinkError link_unreachable(const std::string& name, std::string why);
// The failures whose text begins with the machine's name: the link's own.
inline bool names_machine(LinkKind kind) {
  return kind == LinkKind::unreachable || kind == LinkKind::timed_out || kind == LinkKind::closed;
}

// Sends `command` with `args` to the machine over a link of its own and
// waits for its answer: the answer's "ok" (null when it has none), or its
// "err" (a text as it is, anything else as compact JSON), or the link's
// failure after "{name}: ". Without an answer within 120 s of the call, or
// within `limit` of the start when one is given: "{name} did not answer in
// time" (and a call not sent by then is not sent); a link that ends first:
// "{name} closed the connection before it answered". The link is closed.
asio::awaitable<LinkAnswer<nlohmann::json>> ask_machine(
    ServerConfig machine, std::string command, nlohmann::json args,
    std::optional<std::chrono::milliseconds> limit = std::nullopt);

// The machine's sessions that are not archived ("list_session_index_items"),
// given at most `limit` (15 s unless a test sets it shorter).
asio::awaitable<LinkAnswer<nlohmann::json>> list_machine_sessions(
    ServerConfig machine, std::chrono::milliseconds limit = std::chrono::seconds(15));

// ask_machine over a TLS link (its certificate checked for the host) or one
// whose peer is this machine's loopback (127.0.0.0/8 or ::1) only: on any
// other link nothing is sent and it fails with `off_loopback`.
asio::awaitable<LinkAnswer<nlohmann::json>> ask_machine_on_loopback(
    ServerConfig machine, std::string command, nlohmann::json args, std::string off_loopback,
    std::optional<std::chrono::milliseconds> limit = std::nullopt);

// One machine's state: "off" (nothing is tried), "connected" once a link
// opens (it is closed again at once), else "disconnected" with why.
struct MachineState {
  ServerConfig machine;
  std::optional<std::string> error;
  std::string status;
};
asio::awaitable<MachineState> machine_status(ServerConfig machine);

// Opens a link to `address` with the hello {"token", "v": 1}, reads the
// welcome within `limit` and closes the link again. Failures: "could not
// reach {address}: {}", "{address} did not answer in time" (both as the
// Tailscale note for a tailnet host), "the server refused: {}", "the server
// closed the connection". A first answer that is no welcome gives the
// all-default one.
// How the link of a hello ends once the welcome is read: a WebSocket close,
// or dropped with no close message (the check over a new SSH tunnel).
enum class HelloEnd : std::uint8_t { close, drop };
asio::awaitable<std::expected<Welcome, std::string>> machine_hello(
    std::string address, std::string token, std::chrono::milliseconds limit = kHelloLimit,
    HelloEnd end = HelloEnd::close);
// The same check for a server being added or moved: its hello also asks for
// counts and deflate, as the server list's other links do.
asio::awaitable<std::expected<Welcome, std::string>> probe_server(
    std::string address, std::string token, std::chrono::milliseconds limit = kHelloLimit);

}  // namespace nolm::machines
