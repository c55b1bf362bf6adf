#pragma once
// The client's road to the app: the endpoint, one connection per request to
// the app's Unix socket (the named pipe of other systems) under the same
// account, one request line out and one answer line back.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "protocol/request.h"
#include "protocol/response.h"

namespace nolm::cli {

// The machine named with --machine: set at most once, before the first request.
void set_target_machine(std::optional<std::string> name);
const std::optional<std::string>& target_machine();

// NOLM_ENDPOINT when it is valid UTF-8 and not empty, else "nolm.sock" in the
// data directory; nothing only when no home folder is known.
std::optional<std::string> resolve_endpoint();

// The request, wrapped in "on_machine" when a machine is named, to the app.
Result<protocol::Response> send_request(protocol::Request request);

// The same, with the answer line as it came (checked as every answer is:
// valid UTF-8, something besides white space) for `parse_answer` to read.
Result<std::string> send_request_text(protocol::Request request);
Result<protocol::Response> parse_answer(std::string_view line);

// The request exactly as given, to the app at `endpoint`.
Result<protocol::Response> send_over_pipe(std::string_view endpoint, protocol::Request request);

// Connection attempts while the app's queue of connections is full.
inline constexpr int kBusyRetries = 50;
inline constexpr std::chrono::milliseconds kBusyWait{100};
// The answer is read through a buffer of this many bytes.
inline constexpr size_t kReadBuffer = 8192;

}  // namespace nolm::cli
