#pragma once
// The desktop app's handle through which work reaches its main (UI) thread
// and events reach the page. Stored once by the desktop app; absent in the
// headless server, where every embedded operation is refused.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"

namespace nolm::embedded_browser {

inline constexpr std::string_view kNotInThisBuild = "Chromium is not available in this build";

class MainThread {
 public:
  virtual ~MainThread() = default;
  // Runs `task` on the main thread: at once when called there, else queued.
  // Fails once the event loop has ended.
  virtual Result<> post(std::function<void()> task) = 0;
};

// The first store wins; later ones are dropped.
void store_main_thread_handle(std::shared_ptr<MainThread> handle);
std::shared_ptr<MainThread> main_thread_handle();
// Tests only.
void reset_main_thread_handle_for_tests(std::shared_ptr<MainThread> handle);

// `kNotInThisBuild` without a handle, else the post's own error.
Result<> post_to_main_thread(std::function<void()> task);
// To the page through the process's event sink, only while a handle is stored.
void emit_event(std::string_view event, const nlohmann::json& payload);
// The same with the payload already written, its keys in the order written.
void emit_event_text(std::string_view event, std::string payload);

}  // namespace nolm::embedded_browser
