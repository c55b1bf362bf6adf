#pragma once
// One headed Chromium per session over the DevTools pipe, its profile in the
// session's folder, a window per tab. The first window comes with the
// start, the others by handing "--app={url}" to the running browser; pages'
// popups become tabs of their own.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "embedded_browser/driver.h"

namespace nolm::embedded_browser {

inline constexpr const char* kProfileInUse =
    "Chromium is already running with this session's profile";

// Switches every session's Chromium gets besides its profile, pipe and
// window (tests add "--disable-gpu" and the like).
void set_extra_chromium_switches(std::vector<std::string> switches);

// The command line of a session's Chromium (tests read it).
std::vector<std::string> chromium_arguments(const std::string& profile, const std::string& url,
                                            int x, int y, int width, int height);

std::shared_ptr<ChromiumDriver> make_chromium_sessions();

// At exit: each Chromium is asked to close (its cookies are written), given
// the close wait, then killed.
void close_all_chromium();

// Popups refused at the tab cap in this process (tests).
std::uint64_t refused_popups();
// The execution context of the program's world in a tab's page, 0 when
// none yet (tests).
int nolm_world_context(std::int32_t tab);
// Whether the session's Chromium runs now (tests).
bool session_chromium_running(std::string_view session_id);
// The pid of the session's Chromium, 0 when none (tests).
int session_chromium_pid(std::string_view session_id);

}  // namespace nolm::embedded_browser
