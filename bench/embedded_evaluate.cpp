// bench-deps: nolm_embedded_browser nolm_desktop_x11 nolm_headless nolm_runtime nolm_store
// The embedded build of the browser automation beside the headless build,
// each over a Debian Chromium of its own in the same run: 1,000 Runtime.evaluate
// calls through each backend's devtools_send, taken in turn (one of each) so
// that both see the same load (p50, p99). The embedded Chromium is headed on
// a virtual X display started here.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/x11/tab_windows_x11.h"
#include "embedded_browser/automation.h"
#include "embedded_browser/chromium_sessions.h"
#include "embedded_browser/driver.h"
#include "embedded_browser/main_thread.h"
#include "embedded_browser/settings.h"
#include "embedded_browser/tab_windows.h"
#include "embedded_browser/task_thread.h"
#include "headless/automation.h"
#include "headless/browser_links.h"
#include "runtime/runtime.h"
#include "store/data_dir.h"
#include "support/xvfb.h"

namespace bench {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using nolm::browser::automation::Automation;

// Timed calls per backend, so twice this many are made in all.
constexpr int kCalls = 1000;

// Both figures are in microseconds.
struct Figures {
  double p50 = 0, p99 = 0;
};

// Takes its own copy to sort, leaving the caller's samples in call order. With 1,000 samples it
// picks indexes 500 and 990. The list must not be empty.
Figures percentiles(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[us.size() * 99 / 100]};
}

// The message is an ordinary argument, built even when the check passes, so callers must not read
// error() from a result that succeeded.
void must(bool ok, const std::string& what) {
  if (ok) return;
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// Opens a tab and then asks the core for the session's current one, because the id that
// devtools_send needs is taken from there and not from the action's answer.
std::int32_t open_tab(Automation& core, const std::string& session) {
  auto opened =
      nolm::runtime::block_on(core.drive_browser(session, nolm::browser::action::TabNew{}));
  must(opened.has_value(), opened ? "" : session + ": no tab: " + opened.error());
  auto tab = core.current_tab(session);
  must(tab.has_value(), session + ": no current tab");
  return *tab;
}

// The expression changes with i, and the answer is checked against it: i = 41 sends "41 + 1" and
// expects 42. A missing value reads as -1, which cannot pass for a right answer because i starts
// at -1 and the smallest sum expected is 0.
double evaluate_once(Automation& core, std::int32_t tab, int i) {
  const json params = {{"expression", std::to_string(i) + " + 1"}, {"returnByValue", true}};
  const auto start = Clock::now();
  auto done = nolm::runtime::block_on(core.devtools_send(tab, "Runtime.evaluate", params));
  // The clock stops before the reply is checked and the failure message built, so neither counts
  // towards the latency.
  const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  must(done && done->value("result", json::object()).value("value", -1) == i + 1,
       "Runtime.evaluate: " + (done ? done->dump() : done.error()));
  return us;
}

}  // namespace
}  // namespace bench

int main() {
  using namespace bench;
  namespace embedded_browser = nolm::embedded_browser;
  // The process id in the name gives runs going on at the same time separate folders.
  const fs::path scratch =
      fs::temp_directory_path() / ("nolm-bench-evaluate-" + std::to_string(getpid()));
  fs::create_directories(scratch / "home");
  ::setenv("NOLM_HOME", (scratch / "home").c_str(), 1);
  nolm::store::forget_data_dir_for_tests();

  // The display must be up and DISPLAY set before the X11 tab windows are made and a headed
  // Chromium starts.
  nolm::testing::Xvfb xvfb(scratch);
  must(!xvfb.display().empty(), "no X display: " + xvfb.output());
  ::setenv("DISPLAY", xvfb.display().c_str(), 1);
  auto main_thread = std::make_shared<embedded_browser::testing_support::TaskThread>();
  embedded_browser::reset_main_thread_handle_for_tests(main_thread);
  // Set ahead of open_tab, which is the first call here to ask for a browser.
  embedded_browser::set_extra_chromium_switches(
      {"--disable-gpu", "--disable-background-networking"});
  embedded_browser::install_chromium_driver(embedded_browser::make_chromium_sessions());
  // The tab's window as the app keeps it: out of the pane, parked.
  embedded_browser::install_tab_windows(
      nolm::desktop::make_x11_tab_windows([] { return std::uint64_t{0}; }));

  auto& embedded = embedded_browser::automation();
  auto& headless = nolm::headless::automation();
  const std::string embedded_session = "0190c0de-bbbb-7bbb-8bbb-000000000e01";
  const std::string headless_session = "0190c0de-bbbb-7bbb-8bbb-000000000e02";
  const auto embedded_tab = open_tab(embedded, embedded_session);
  const auto headless_tab = open_tab(headless, headless_session);
  // A first call of each warms its path.
  evaluate_once(embedded, embedded_tab, -1);
  // The warm-up times are thrown away, so starting costs do not show up in the p99.
  evaluate_once(headless, headless_tab, -1);

  std::vector<double> through_embedded, through_headless;
  // Alternating the backends spreads any drift in the machine's load over both lists.
  for (int i = 0; i < kCalls; ++i) {
    through_embedded.push_back(evaluate_once(embedded, embedded_tab, i));
    through_headless.push_back(evaluate_once(headless, headless_tab, i));
  }
  const auto ours = percentiles(through_embedded);
  const auto base = percentiles(through_headless);
  // The ratios divide the embedded figures by the headless ones, so 1.50 means the embedded call
  // took half as long again.
  std::printf(
      "Runtime.evaluate x%d, EmbeddedBackend  p50 %7.0f us  p99 %7.0f us"
      "  (ratio p50 %.2f, p99 %.2f)\n",
      kCalls, ours.p50, ours.p99, ours.p50 / base.p50, ours.p99 / base.p99);
  std::printf("Runtime.evaluate x%d, HeadlessBackend  p50 %7.0f us  p99 %7.0f us\n", kCalls,
              base.p50, base.p99);

  // Browsers are closed while the window keeper, driver and main-thread handle are still
  // installed; those are cleared afterwards.
  nolm::headless::close_session_browser(headless_session);
  embedded_browser::close_all_chromium();
  embedded_browser::install_tab_windows(nullptr);
  embedded_browser::install_chromium_driver(nullptr);
  embedded_browser::reset_main_thread_handle_for_tests(nullptr);
  std::error_code ec;
  // With an error code passed in, a failed removal does not throw, and the figures already printed
  // stand.
  fs::remove_all(scratch, ec);
  return 0;
}
