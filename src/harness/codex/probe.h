#pragma once
// Questions put to Codex outside any session: a short-lived "app-server"
// process is started, greeted, asked once and killed. The greeting is the
// same handshake a session's own Codex process makes when it starts.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/result.h"
#include "harness/codex/rpc.h"
#include "runtime/child_process.h"

namespace nolm::codex {

inline constexpr std::chrono::seconds kProbeTimeout{15};

// Runs one "app-server" process of codex for one request; everything after
// the start must finish within `limit`.
asio::awaitable<Result<nlohmann::json>> ask_codex(
    nlohmann::json params, std::string method,
    std::optional<std::filesystem::path> folder = std::nullopt,
    std::chrono::nanoseconds limit = kProbeTimeout);

// "initialize" with Nolm's client info, then "initialized". A probe passes
// what is left of its own time limit.
asio::awaitable<Result<>> initialize_codex(
    RpcClient client, std::chrono::nanoseconds limit = std::chrono::nanoseconds(kRequestTimeout));

// Hands every line to parse_rpc_line; the probe's requests and notifications
// get no answer. The end of the output fails nothing: a request still
// waiting then ends at the probe's time limit.
asio::awaitable<void> read_probe_output(runtime::PipeReader output, RpcClient client);

}  // namespace nolm::codex
