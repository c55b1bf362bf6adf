#pragma once
// `nolm update`: the product's install script, fetched with its detached
// signature, checked against the key this client was built with and run
// only then, with the install folder, channel and current version in its
// environment.

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "cli/command.h"
#include "shared/install_signature.h"

namespace nolm::cli {

// Where the install script is published and the Ed25519 public key (hex)
// its signature is checked against: build settings, which a client built
// for tests sets again before it runs.
using shared::InstallSource;
void set_install_source(InstallSource source);
// This client holds the key that signs releases: `nolm update` can install one.
bool has_update_feed();

struct UpdateArgs {
  bool force = false;
  std::optional<std::string> channel;
};
Result<void> run_update(const UpdateArgs& args);

using shared::signature_matches;

// The `update` command.
void declare_update(Commands& commands);

}  // namespace nolm::cli
