#pragma once
// The signature of an update package: a minisign signature file given as
// base64 text, checked against the pinned minisign public key (a public-key
// file, base64 too). Both the prehashed ("ED") and the legacy ("Ed") forms.

#include <string>
#include <string_view>

#include "base/result.h"

namespace nolm::updater {

// The key this build trusts; tests install their own.
std::string pinned_update_key();
void set_pinned_update_key_for_tests(std::string key);

// Whether `signature` signs `package` under `public_key`; the failure says
// what did not hold.
Result<void> verify_update_signature(std::string_view package, std::string_view signature,
                                     std::string_view public_key);

}  // namespace nolm::updater
