#pragma once
// The link to another machine's server: one WebSocket connection per
// machine, opened on first use with the machine's token in its `Hello`,
// kept for later calls, each call a numbered `Call` answered by its id.
// This build reaches machines directly at their "ws://" address only.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "machines/machines.h"

namespace nolm::machines {

namespace asio = boost::asio;

// Host, port and target of a "ws://host[:port][/path]" address; none for
// any other form.
struct PlainAddress {
  std::string host;
  std::string port;
  std::string target;
};
std::optional<PlainAddress> split_ws_address(std::string_view address);

inline constexpr std::chrono::milliseconds kMachineAnswerLimit = std::chrono::seconds(120);

// Sends `command` with `args` to the machine and waits for its answer: the
// answer's value (null when it has none), or the machine's failure text (a
// failure that is not a text comes as its JSON), or the link's, after "{name}:
// ". Without an answer within `limit`: "{name} did not answer in time". The
// link stays open for later calls, each answered by its own id.
asio::awaitable<std::expected<nlohmann::json, std::string>> ask_machine(
    Machine machine, std::string command, nlohmann::json args,
    std::chrono::milliseconds limit = kMachineAnswerLimit);

// ask_machine over a link whose peer is this machine's loopback (127.0.0.0/8
// or ::1) only: on any other link nothing is sent and it fails with
// `off_loopback`.
asio::awaitable<std::expected<nlohmann::json, std::string>> ask_machine_on_loopback(
    Machine machine, std::string command, nlohmann::json args, std::string off_loopback,
    std::chrono::milliseconds limit = kMachineAnswerLimit);

// Whether the machine's link is open or opens now: none, or why not.
asio::awaitable<std::optional<std::string>> reach_machine(
    Machine machine, std::chrono::milliseconds limit = std::chrono::seconds(15));

// What a server's welcome says of it, once its `Hello` was taken.
struct Welcome {
  std::string identity;
};

// Opens a fresh link to `address` with `token` and reads the welcome; the
// link is closed again. Failures: "not an address: {}", "could not reach
// {}: {}", the server's refusal text, "{} answered with something that is
// not Nolm." and "{} did not answer in time".
asio::awaitable<std::expected<Welcome, std::string>> check_machine(
    std::string address, std::string token,
    std::chrono::milliseconds limit = std::chrono::seconds(15));

// The greeting of a server reached by its address: the hello {"v": 1,
// "token", "counts": true, "deflate": true}, its welcome read within
// `limit`, the link closed again. A refusal is "the server refused: {}".
asio::awaitable<std::expected<Welcome, std::string>> token_hello(
    std::string address, std::string token,
    std::chrono::milliseconds limit = std::chrono::seconds(5));

// Closes the machine's kept link, if any; its waiting calls fail with "{name}
// closed the connection before it answered".
void drop_machine_link(std::string_view machine_id);

// How many links are kept now (tests).
size_t kept_machine_links();

}  // namespace nolm::machines
