#pragma once
// A session's permission mode: how the agent's permission requests are met.

#include <cstdint>

#include "json/codec.h"

namespace nolm::records {

// "acceptEdits" is an older name of auto: read, listed in errors in its
// place, never written.
enum class ApprovalPolicy : uint8_t { Plan, Manual, Auto, DontAsk, BypassPermissions };
NOLM_JSON_ENUM(ApprovalPolicy, "ApprovalPolicy", {"plan", ApprovalPolicy::Plan},
               {"manual", ApprovalPolicy::Manual}, {"acceptEdits", ApprovalPolicy::Auto},
               {"auto", ApprovalPolicy::Auto}, {"dontAsk", ApprovalPolicy::DontAsk},
               {"bypassPermissions", ApprovalPolicy::BypassPermissions})

}  // namespace nolm::records
