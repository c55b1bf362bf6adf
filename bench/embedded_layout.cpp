// bench-deps: nolm_embedded_browser nolm_desktop_x11 nolm_desktop_commands nolm_runtime nolm_store
// The embedded browser's tab window on Debian's Chromium under a virtual X
// display and openbox, both started here: 200 "browser_layout" calls
// through the desktop command table, each timed until the tab's X window
// holds the new rectangle, beside 200 bare Browser.setWindowBounds written
// on the same Chromium's pipe, timed to the same point (p50, p99).

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/commands/desktop_table.h"
#include "desktop/x11/tab_windows_x11.h"
#include "embedded_browser/automation.h"
#include "embedded_browser/chromium_sessions.h"
#include "embedded_browser/driver.h"
#include "embedded_browser/pane_commands.h"
#include "embedded_browser/registry.h"
#include "embedded_browser/settings.h"
#include "embedded_browser/tab_windows.h"
#include "embedded_browser/task_thread.h"
#include "runtime/runtime.h"
#include "store/data_dir.h"
#include "support/eventually.h"
#include "support/server_process.h"
#include "support/xvfb.h"

namespace bench {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using nolm::embedded_browser::TabWindows;

constexpr int kMoves = 200;
const std::string kSession = "0190c0de-bbbb-7bbb-8bbb-000000000b01";

struct Figures {
  double p50 = 0, p99 = 0;
};

Figures percentiles(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[us.size() * 99 / 100]};
}

void must(bool ok, const std::string& what) {
  if (ok) return;
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// The i-th rectangle: each differs from the one before in place and size,
// and all lie well inside the 1600 x 1000 screen.
TabWindows::Frame rect(int i) {
  return {100 + (i % 2) * 37 + (i % 7) * 3, 80 + (i % 3) * 11, 640 + (i % 5) * 8,
          480 + (i % 4) * 6};
}

// Where the X window lies on the root now, read on a connection of our own.
std::optional<TabWindows::Frame> frame_of(TabWindows& x, int pid, TabWindows::Window window) {
  for (const auto& w : x.process_windows(pid))
    if (w.window == window) return w.frame;
  return std::nullopt;
}

// Waits until the window holds `want`; the time since `start`, in us.
double until_held(TabWindows& x, int pid, TabWindows::Window window, const TabWindows::Frame& want,
                  Clock::time_point start) {
  const auto limit = start + std::chrono::seconds(10);
  for (;;) {
    if (frame_of(x, pid, window) == want)
      return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    must(Clock::now() < limit, "the window never reached its rectangle");
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}

void layout(const TabWindows::Frame& r) {
  auto answered = std::make_shared<std::promise<bool>>();
  auto done = answered->get_future();
  const json args = {{"sessionId", kSession}, {"x", r.x},           {"y", r.y},
                     {"width", r.width},      {"height", r.height}, {"visible", true}};
  must(nolm::desktop_commands::handle_desktop_call(
           "browser_layout", args.dump(),
           [answered](bool ok, std::string) { answered->set_value(ok); }),
       "browser_layout is not in the table");
  must(done.get(), "browser_layout failed");
}

}  // namespace
}  // namespace bench

int main() {
  using namespace bench;
  namespace embedded_browser = nolm::embedded_browser;
  const fs::path scratch =
      fs::temp_directory_path() / ("nolm-bench-layout-" + std::to_string(getpid()));
  fs::create_directories(scratch / "home");
  ::setenv("NOLM_HOME", (scratch / "home").c_str(), 1);
  nolm::store::forget_data_dir_for_tests();

  nolm::testing::Xvfb xvfb(scratch);
  must(!xvfb.display().empty(), "no X display: " + xvfb.output());
  ::setenv("DISPLAY", xvfb.display().c_str(), 1);
  auto wm = nolm::testing::start_program_at(
      "/usr/bin/openbox", {"--sm-disable"},
      nolm::testing::environment_with(
          {{"XDG_CONFIG_HOME", (scratch / "config").string()}, {"HOME", scratch.string()}}),
      scratch / "openbox.out", true);
  // One connection places the windows (the app's), another reads them.
  auto placer = nolm::desktop::make_x11_tab_windows([] { return std::uint64_t{0}; });
  auto reader = nolm::desktop::make_x11_tab_windows([] { return std::uint64_t{0}; });
  must(placer && reader, "no X connection");
  nolm::testing::eventually([&] { return reader->has_window_manager(); }, std::chrono::seconds(30),
                            std::chrono::milliseconds(50));
  must(reader->has_window_manager(),
       "openbox did not start: " + nolm::testing::slurp(scratch / "openbox.out"));

  auto main_thread = std::make_shared<embedded_browser::testing_support::TaskThread>();
  embedded_browser::reset_main_thread_handle_for_tests(main_thread);
  embedded_browser::set_extra_chromium_switches(
      {"--disable-gpu", "--disable-background-networking"});
  embedded_browser::install_chromium_driver(embedded_browser::make_chromium_sessions());
  embedded_browser::install_tab_windows(placer);
  embedded_browser::install_client_origin([] {
    return std::optional<embedded_browser::ClientOrigin>(embedded_browser::ClientOrigin{});
  });

  auto opened = nolm::runtime::block_on(
      embedded_browser::automation().drive_browser(kSession, nolm::browser::action::TabNew{}));
  must(opened.has_value(), opened ? "" : "no tab: " + opened.error());
  const auto tab = embedded_browser::registry().browser_for_session(kSession);
  must(tab.has_value(), "no tab in the registry");
  const int pid = embedded_browser::session_chromium_pid(kSession);

  // The first layout shows the window; it is found by where it lies.
  layout(rect(0));
  std::optional<TabWindows::Window> window;
  nolm::testing::eventually(
      [&] {
        for (const auto& w : reader->process_windows(pid))
          if (w.frame == rect(0) && reader->shown(w.window)) window = w.window;
        return window.has_value();
      },
      std::chrono::seconds(20), std::chrono::milliseconds(50));
  must(window.has_value(), "the tab's window never showed at the pane");

  std::vector<double> through_layout;
  for (int i = 1; i <= kMoves; ++i) {
    const auto start = Clock::now();
    layout(rect(i));
    through_layout.push_back(until_held(*reader, pid, *window, rect(i), start));
  }

  // Chromium's own id of the window, asked on the tab's page session.
  auto asked = nolm::runtime::block_on(embedded_browser::automation().devtools_send(
      *tab, "Browser.getWindowForTarget", json::object()));
  must(asked && asked->contains("windowId"),
       "Browser.getWindowForTarget: " + (asked ? asked->dump() : asked.error()));
  const int window_id = (*asked)["windowId"].get<int>();
  auto driver = embedded_browser::chromium_driver();
  std::vector<double> bare;
  for (int i = 1; i <= kMoves; ++i) {
    // The layout left the window at rect(kMoves): start one step on.
    const auto r = rect(kMoves + i);
    const auto start = Clock::now();
    driver->send(
        *tab, "Browser.setWindowBounds",
        {{"windowId", window_id},
         {"bounds", {{"left", r.x}, {"top", r.y}, {"width", r.width}, {"height", r.height}}}});
    bare.push_back(until_held(*reader, pid, *window, r, start));
  }

  const auto ours = percentiles(through_layout);
  const auto base = percentiles(bare);
  std::printf(
      "browser_layout until the X window holds it, x%d   p50 %8.0f us  p99 %8.0f us"
      "  (ratio p50 %.2f, p99 %.2f)\n",
      kMoves, ours.p50, ours.p99, ours.p50 / base.p50, ours.p99 / base.p99);
  std::printf("bare Browser.setWindowBounds, the same wait, x%d p50 %8.0f us  p99 %8.0f us\n",
              kMoves, base.p50, base.p99);

  embedded_browser::close_all_chromium();
  embedded_browser::install_tab_windows(nullptr);
  embedded_browser::install_chromium_driver(nullptr);
  embedded_browser::reset_main_thread_handle_for_tests(nullptr);
  std::error_code ec;
  fs::remove_all(scratch, ec);
  return 0;
}
