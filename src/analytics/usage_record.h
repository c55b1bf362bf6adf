#pragma once
// Recording one usage event by name, for the subsystems whose events have
// no helper of their own (the account's sign-in events).

#include "analytics/feature_usage.h"

namespace nolm::analytics {

// Hands the event to the captures; never fails.
void record_usage(UsageEvent event) noexcept;

}  // namespace nolm::analytics
