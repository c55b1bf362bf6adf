#pragma once
// The idle-tab sweep: tabs nobody looked at for half an hour lose their
// window and come back when they are shown or driven again.

#include <chrono>

namespace nolm::embedded_browser {

// One pass; the desktop app runs it every sweep period on its main thread.
void sweep_idle_tabs();
// The same at a given moment (tests).
void sweep_idle_tabs_at(std::chrono::steady_clock::time_point now);

}  // namespace nolm::embedded_browser
