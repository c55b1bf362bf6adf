#pragma once
// The signature of an update package: a minisign signature file given as
// base64 text, checked against the pinned minisign public key (a public-key
// file, base64 too). Both the prehashed ("ED") and the legacy ("Ed") forms.

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace nolm::updater {

// The key this build trusts; tests install their own.
std::string pinned_update_key();
void set_pinned_update_key_for_tests(std::string key);

// Whether `signature` signs `package` under `public_key`; the failure says
// what did not hold. With `announced`, the version the feed announced, a
// "version:" field of the trusted comment must name that same version; the
// comment is read only once its own signature holds.
Result<void> verify_update_signature(std::string_view package, std::string_view signature,
                                     std::string_view public_key,
                                     std::optional<std::string_view> announced = std::nullopt);

// The trusted comment's version against the announced one (leading "v"s
// dropped; equal as semantic versions, else the same text).
Result<void> check_signed_version(std::string_view trusted_comment, std::string_view announced);

}  // namespace nolm::updater
