#pragma once
// Browser automation on the embedded Chromium. This build has none (its
// framework cannot be installed here): the embedded build of the automation
// core runs over a backend whose every operation answers that the embedded
// browser is unavailable, and no session has a tab in it.

#include "browser/automation/automation.h"
#include "browser/driving.h"

namespace nolm::cef {

inline constexpr const char* kNoEmbeddedBrowser =
    "the embedded browser is unavailable here: its Chromium framework cannot be installed on this "
    "system";

browser::automation::Automation& automation();

// The sessions the embedded build drives now.
browser::DrivingList& driving();

}  // namespace nolm::cef
