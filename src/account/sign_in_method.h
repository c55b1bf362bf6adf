#pragma once
// How the user signs in at the product's site; its own header so that the
// dispatcher's arguments read it without the rest of the account.

#include <string_view>

#include "json/codec.h"

namespace nolm::account {

enum class SignInMethod { github, google, email };
std::string_view method_name(SignInMethod method);

NOLM_JSON_ENUM(SignInMethod, "SignInMethod", {"github", SignInMethod::github},
               {"google", SignInMethod::google}, {"email", SignInMethod::email})

}  // namespace nolm::account
