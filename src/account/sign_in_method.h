#pragma once
// How the user signs in at the product's site, and what the sign-in gate
// did; their own header so that the dispatcher's arguments read them
// without the rest of the account.

#include <cstdint>
#include <string_view>

#include "json/codec.h"

namespace nolm::account {

enum class SignInMethod { github, google, email };
std::string_view method_name(SignInMethod method);

NOLM_JSON_ENUM(SignInMethod, "SignInMethod", {"github", SignInMethod::github},
               {"google", SignInMethod::google}, {"email", SignInMethod::email})

// The sign-in gate was shown, or the user went past it, and why it came.
enum class GateStep : uint8_t { Shown, Skipped };
NOLM_JSON_ENUM(GateStep, "GateStep", {"shown", GateStep::Shown}, {"skipped", GateStep::Skipped})

enum class GateReason : uint8_t { FirstLaunch, Settings, Required, SignedOut };
NOLM_JSON_ENUM(GateReason, "GateReason", {"first_launch", GateReason::FirstLaunch},
               {"settings", GateReason::Settings}, {"required", GateReason::Required},
               {"signed_out", GateReason::SignedOut})

}  // namespace nolm::account
