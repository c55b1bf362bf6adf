#pragma once
// Browser automation on the headless Chromium: the headless build of the
// automation core, over this layer's tabs and DevTools pipes.

#include "browser/driving.h"
#include "browser_automation/automation.h"

namespace nolm::headless {

browser::automation::Automation& automation();

// The sessions the headless build drives now.
browser::ActiveSessions& driving();

}  // namespace nolm::headless
