// bench-deps: nolm_headless
// A recording's capture loop on an animated page for 10 s on Debian's
// Chromium (screenshots captured, frames handed to the writer and frames
// dropped, per second) beside a bare loop of the same Page.captureScreenshot
// (JPEG, quality 90, twice the viewport's pixels) at the same 33 ms tick on
// the same tab, in one run.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "headless/automation.h"
#include "headless/browser_links.h"
#include "runtime/runtime.h"
#include "store/data_dir.h"

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace action = nolm::browser::action;

namespace {

// The message is built by the caller even when ok is true, so a caller may only read error() after
// checking that there is one, as the record stop below does.
void must(bool ok, const std::string& what) {
  if (ok) return;
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// The box crosses 1200 px each second, about 40 px per 33 ms tick, so successive screenshots
// differ.
constexpr const char* kAnimated =
    "<!doctype html><style>#b{position:absolute;top:100px;width:200px;height:200px;"
    "background:red;animation:s 1s linear infinite alternate}"
    "@keyframes s{from{left:0}to{left:1200px}}</style><div id=b></div>";

}  // namespace

int main() {
  using namespace nolm::headless;
  const fs::path home =
      fs::temp_directory_path() / ("nolm-bench-recording-" + std::to_string(getpid()));
  fs::create_directories(home);
  ::setenv("NOLM_HOME", home.c_str(), 1);
  nolm::store::forget_data_dir_for_tests();
  const std::string session = "0000aaaa-0000-4000-8000-00000000b003";
  auto& core = automation();
  auto run = [&](nolm::browser::BrowserAction a) {
    return nolm::runtime::block_on(core.drive_browser(session, std::move(a)));
  };
  must(run(action::TabNew{}).has_value(), "no tab");
  // dump turns the HTML into a quoted script string with its quotes escaped. The trailing true
  // makes the script's result a plain boolean instead of the whole page text.
  must(run(action::Eval{std::string("document.documentElement.innerHTML = ") +
                        json(kAnimated).dump() + "; true"})
           .has_value(),
       "the animated page");
  // Taken once and used for the bare loop too, so both measurements run on the same tab. It relies
  // on TabNew having succeeded above.
  const auto tab = *core.current_tab(session);
  constexpr auto kSpan = std::chrono::seconds(10);

  must(run(action::RecordStart{}).has_value(), "record start");
  std::this_thread::sleep_for(kSpan);
  // Both counts are read before RecordStop, so the time that stopping takes adds no frames to the
  // ten seconds.
  const auto captured = core.captured_frames(session).value_or(0);
  const auto handed = core.recorded_frames(session).value_or(0);
  auto stopped = run(action::RecordStop{});
  must(stopped.has_value(), stopped ? "" : "record stop: " + stopped.error());

  // The bare loop: the same override and screenshots at the same tick.
  json metrics = {{"width", 1440}, {"height", 900}, {"deviceScaleFactor", 2}, {"mobile", false}};
  // 1440 by 900 at a scale factor of 2 makes screenshots of 2880 by 1800 pixels. It has to be in
  // place before the first bare capture.
  must(nolm::runtime::block_on(
           core.devtools_send(tab, "Emulation.setDeviceMetricsOverride", metrics))
           .has_value(),
       "metrics");
  std::uint64_t bare = 0;
  const auto start = Clock::now();
  auto planned = start;
  while (Clock::now() - start < kSpan) {
    // Moves a missed tick up to now, so a slow capture is not followed by a burst. If the first
    // takes 50 ms, its tick at 33 has passed, the next starts at 50 and the one after is planned
    // for 83; if it takes 10 ms, the loop sleeps until 33.
    planned = std::max(planned, Clock::now());
    json params = {{"format", "jpeg"}, {"quality", 90}};
    // A capture that fails or runs past three seconds is left out of the count, and the loop goes
    // on.
    if (nolm::runtime::block_on(
            core.devtools_call(tab, "Page.captureScreenshot", params, std::chrono::seconds(3))))
      ++bare;
    planned += std::chrono::milliseconds(33);
    std::this_thread::sleep_until(planned);
  }
  const double secs = std::chrono::duration<double>(kSpan).count();
  // Dropped is what was captured but not handed on: 300 captured and 290 handed over ten seconds
  // print as 30.0, 29.0 and 1.0.
  std::printf("recording capture loop   captured %6.1f/s  written %6.1f/s  dropped %6.1f/s\n",
              captured / secs, handed / secs, (captured - handed) / secs);
  // With no bare capture at all the ratio is printed as 0 instead of dividing by zero.
  std::printf("bare captureScreenshot   captured %6.1f/s  (ratio %.2f)\n", bare / secs,
              bare ? static_cast<double>(captured) / static_cast<double>(bare) : 0.0);
  // The browser is closed before its home directory is removed.
  close_session_browser(session);
  std::error_code ec;
  fs::remove_all(home, ec);
  return 0;
}
