#pragma once
// Browser automation on the embedded browser: the automation core over the
// session browsers of the desktop app. Every operation that touches Chromium
// runs as a task on the app's main thread; without the app (the headless
// server) each one fails with "Chromium is not available in this build".

#include "browser/driving.h"
#include "browser_automation/automation.h"

namespace nolm::embedded_browser {

browser::automation::Automation& automation();

// The sessions the embedded build drives now.
browser::ActiveSessions& driving();

// Set while a screenshot waits for the pane's shutter.
bool shot_in_progress();

}  // namespace nolm::embedded_browser
