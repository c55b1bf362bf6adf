#pragma once
// The argument record of the sign-in page.

#include "dispatch/arg_values.h"
#include "json/codec.h"

namespace nolm::server {

struct AccountSignInStartArgs {
  dispatch::SignInMethod method;
  friend bool operator==(const AccountSignInStartArgs&, const AccountSignInStartArgs&) = default;
};
NOLM_JSON_RECORD(AccountSignInStartArgs, "Args", field("method", &AccountSignInStartArgs::method))

}  // namespace nolm::server
