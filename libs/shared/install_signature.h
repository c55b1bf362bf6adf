#pragma once
// The product's install script as both the client's self-update and the
// install on another machine fetch it: where it is published, and the
// detached Ed25519 signature it must carry.

#include <string>
#include <string_view>

namespace nolm::shared {

// The site that serves "install.sh" and "install.sh.sig", and the hex
// Ed25519 public key that signs it.
struct InstallSource {
  std::string site;
  std::string public_key;
};

// The build's settings (a release build sets both; tests pass their own).
InstallSource build_install_source();

// Whether `signature` (64 bytes) signs `message` under the hex public key.
bool signature_matches(std::string_view message, std::string_view signature,
                       std::string_view public_key_hex);

}  // namespace nolm::shared
