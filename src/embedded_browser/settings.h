#pragma once
// The embedded browser's executable, limits and times, as one record the
// tests replace.

#include <chrono>
#include <cstddef>
#include <string>

namespace nolm::embedded_browser {

struct EmbeddedSettings {
  // Debian's browser binary, not its launcher script.
  std::string executable = "/usr/lib/chromium/chromium";
  std::size_t tab_cap = 20;  // tabs of one session; further popups are refused
  std::chrono::milliseconds handoff_wait{10'000};  // a handed-off window's target shows up
  std::chrono::milliseconds close_wait{5'000};     // Browser.close before the kill
  std::chrono::milliseconds sweep_period{60'000};
  std::chrono::seconds idle_tab{1800};
  std::chrono::milliseconds purge_delay{5'000};  // a closed session's folder goes
  std::chrono::milliseconds open_wait{10'000};   // "Chromium did not answer"
  std::chrono::milliseconds setup_wait{20'000};  // each set-up call of a new Chromium
  std::chrono::milliseconds shot_wait{700};      // the pane's shutter
  std::chrono::milliseconds shot_settle{150};
  // A hidden tab's window, parked for input, paints before the input lands.
  std::chrono::milliseconds reveal_settle{80};
  // A discarded or reopening tab comes back before the action goes on.
  std::chrono::milliseconds wake_wait{20'000};
};

EmbeddedSettings embedded_settings();
void set_embedded_settings(EmbeddedSettings settings);

}  // namespace nolm::embedded_browser
