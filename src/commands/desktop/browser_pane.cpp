// The browser pane's commands over the embedded browser. The pane layout,
// the pins and the shutter counter are kept here for the whole run; the
// browsers themselves are the embedded browser's, which this build lacks, so
// every job that would go to its thread is refused with its text.
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cef/embedded.h"
#include "commands/desktop/bodies.h"
#include "commands/desktop/pin.h"
#include "runtime/notify.h"

namespace nolm::commands::desktop {

namespace {

struct PaneLayout {
  std::optional<std::string> session_id;  // none before the first call
  double x = 0, y = 0, width = 0, height = 0;
  bool visible = false;
};

struct PinPlacement {
  Pin pin;
  bool shown = true;
};

struct PaneState {
  std::mutex layout_lock;
  PaneLayout layout;  // guarded by layout_lock
  std::mutex pins_lock;
  std::vector<PinPlacement> pins;  // guarded by pins_lock
  std::atomic<std::uint64_t> shutter{0};
  runtime::Notify shutter_raised;
};

PaneState& pane() {
  static auto* state = new PaneState();
  return *state;
}

// Posting a job to the browser's thread: refused while there is no host.
Reply post_to_browser() {
  auto host = cef::embedded_host();
  if (!host) return std::unexpected(json(host.error()));
  return json();
}

}  // namespace

Reply browser_layout(const json& args) {
  {
    auto& p = pane();
    std::lock_guard lock(p.layout_lock);
    p.layout = PaneLayout{args["sessionId"].get<std::string>(),
                          args["x"].get<double>(),
                          args["y"].get<double>(),
                          args["width"].get<double>(),
                          args["height"].get<double>(),
                          args["visible"].get<bool>()};
  }
  // The new layout stays stored whether or not the re-layout can be posted.
  return post_to_browser();
}

Reply browser_pins(const json& args) {
  std::vector<PinPlacement> pins;
  for (const auto& pin : args["pins"]) {
    pins.push_back(
        {Pin{pin["tab"].get<std::int32_t>(), pin["x"].get<double>(), pin["y"].get<double>(),
             pin["width"].get<double>(), pin["height"].get<double>()}});
  }
  {
    auto& p = pane();
    std::lock_guard lock(p.pins_lock);
    p.pins = std::move(pins);
  }
  return post_to_browser();
}

Reply browser_nav(const json&) { return post_to_browser(); }
Reply browser_open(const json&) { return post_to_browser(); }
Reply browser_close(const json&) { return post_to_browser(); }
Reply browser_activate(const json&) { return post_to_browser(); }
Reply browser_devtools(const json&) { return post_to_browser(); }

// No browser list: the session has no tab to move, and nothing is saved.
Reply browser_move(const json&) { return json::array(); }

// No history cache or file without the embedded browser.
Reply browser_history(const json&) { return json::array(); }

Reply browser_shutter_ready(const json& args) {
  const auto shot = args["shot"].get<std::uint64_t>();
  auto& p = pane();
  // Concurrent raises never lower it.
  std::uint64_t seen = p.shutter.load();
  while (seen < shot && !p.shutter.compare_exchange_weak(seen, shot)) {
  }
  p.shutter_raised.notify_all();
  return json();
}

std::uint64_t shutter_count() { return pane().shutter.load(); }

asio::awaitable<Reply> browser_snapshot(json args) {
  auto turn = cef::take_screenshot_turn();
  if (!turn) co_return std::unexpected(json(turn.error()));
  std::optional<std::int32_t> browser;
  const std::string session = args["sessionId"].get<std::string>();
  if (args.contains("tab")) {
    const auto tab = args["tab"].get<std::int32_t>();
    if (cef::browser_session_for(tab) == session) browser = tab;
  } else {
    browser = cef::browser_for_session(session);
  }
  if (!browser) co_return std::unexpected(json("no tab is open"));
  co_return std::unexpected(json(std::string(cef::kNoChromiumHost)));
}

asio::awaitable<Reply> chromium_remove(json) {
  auto removed = cef::remove_chromium_runtime();
  if (!removed) co_return std::unexpected(json(removed.error()));
  co_return json();
}

}  // namespace nolm::commands::desktop
