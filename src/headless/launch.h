#pragma once
// One headless Chromium per session that needs a browser: started on demand
// under one lock, its profile in the browser folder, attached over the
// DevTools pipe, watched, and closed after a while without use.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "platform/chromium_pipe.h"

namespace nolm::headless {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Non-empty, only 0-9, a-f, A-F and "-".
bool is_browser_session_id(std::string_view session_id);

// Makes sure the session has a running, attached browser.
asio::awaitable<Result<>> ensure_headless_browser(std::string session_id);
// One start attempt, under the launch lock.
asio::awaitable<Result<>> start_headless_chromium(std::string session_id, std::string executable,
                                                  bool sandbox);

struct StderrTail;

// Registers a spawned Chromium as the session's browser: its pipe threads,
// its stderr collector and its watcher. Answers the link's generation.
std::uint64_t register_browser(const std::string& session_id, platform::DevToolsPipe pipe,
                               std::shared_ptr<StderrTail> tail = nullptr);

// Chromium's stderr end, each chunk read as UTF-8 (invalid sequences
// replaced), cut to its last 8192 bytes once it reaches 16385.
void append_stderr_tail(StderrTail& tail, std::string_view chunk);
std::string stderr_tail_text(StderrTail& tail);
// Marks the stream's end: all of Chromium's stderr is in the tail.
void end_stderr_tail(StderrTail& tail);
bool stderr_tail_ended(StderrTail& tail);
std::shared_ptr<StderrTail> make_stderr_tail();
// The reason a failed start shows: the first FATAL/ERROR line, else the
// last line, else the step's own failure.
std::string start_failure_reason(std::string_view tail, std::string_view failure);

// Whether a start failed for want of a sandbox (Chromium's own words, and
// its refusal to run as root with one).
bool is_sandbox_failure(std::string_view failure);
// Set once a start needed "--no-sandbox"; tests put it back.
bool sandbox_unusable();
void reset_sandbox_for_tests();

// One cycle of the idle reaper; the reaper runs it every period.
void reap_idle_browsers_once();
asio::awaitable<void> reap_idle_browsers();

void clear_stale_profile_lock(const fs::path& folder);

}  // namespace nolm::headless
