#pragma once
// The DevTools protocol over a browser's pipes: framing, the reader and
// writer threads, calls with their replies, and the router of incoming
// messages. Headless area only; it carries json.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <nlohmann/json.hpp>

#include "base/result.h"
#include "headless/links_internal.h"
#include "platform/chromium_pipe.h"

namespace nolm::headless {

namespace asio = boost::asio;
using json = nlohmann::json;

// Ids from here up are this layer's; the automation layer counts from 1.
inline constexpr std::int32_t kFirstCdpId = 1 << 30;

// A slot for one reply, settled once by the router or by a loss.
using ReplySlot =
    asio::experimental::concurrent_channel<void(boost::system::error_code, Result<json>)>;
enum class NoReply { closed, timed_out };
// The slot's outcome, or why none came within the limit.
asio::awaitable<std::expected<Result<json>, NoReply>> wait_for_reply(
    ReplySlot& slot, std::chrono::milliseconds limit);
// "30", or "0.25" for a limit that is not whole seconds.
std::string seconds_text(std::chrono::milliseconds limit);

std::int32_t next_cdp_id();
std::uint64_t next_generation();

// Compact, keys sorted, NUL-ended.
std::optional<std::string> frame_message(const json& message);
// A reply's outcome: "error" as its message text (or "the page refused the
// command"), else "result" (null when absent).
Result<json> reply_outcome(const json& reply);

// True when the message could not be sent (no link, closed queue).
bool send_cdp_message(std::string_view session_id, const json& message);

asio::awaitable<Result<json>> cdp_call(std::string session_id, std::string method, json params,
                                       std::optional<std::string> cdp_session = std::nullopt);

// Fire and forget to a tab's DevTools session.
void send_cdp_command(std::string_view session_id, std::string_view cdp_session,
                      std::string_view method, json params);

// For the automation layer, whose message carries its own id: "that tab is
// gone" when the tab is unknown, detached or its browser gone.
Result<> send_to_tab(std::int32_t tab_id, json message);

void handle_cdp_message(std::string_view session_id, const json& message);
void on_browser_lost(std::string_view session_id, std::uint64_t generation);

// Reads NUL-ended messages until the pipe ends or one passes `message_cap`
// (then `over_cap` runs first); each one that parses goes to `route`.
void read_pipe_messages(platform::PipeEnd from_browser, std::size_t message_cap,
                        const std::function<void(const json&)>& route,
                        const std::function<void()>& over_cap);

// Thread bodies.
void run_writer(std::shared_ptr<OutgoingQueue> queue, platform::PipeEnd to_browser);
// Sets `done` once it has routed the last message and reported the loss.
void run_reader(std::string session_id, platform::PipeEnd from_browser, std::uint64_t generation,
                std::size_t message_cap, std::shared_ptr<std::atomic<bool>> done);

// Starts both threads, detached.
void start_pipe_threads(const std::string& session_id, std::shared_ptr<OutgoingQueue> queue,
                        platform::PipeEnd to_browser, platform::PipeEnd from_browser,
                        std::uint64_t generation, std::shared_ptr<std::atomic<bool>> reader_done);

// Pending replies still waited for (tests).
std::size_t pending_reply_count();

}  // namespace nolm::headless
