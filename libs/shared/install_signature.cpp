/*
 * Supplies the install site and key chosen at build time, and checks a detached Ed25519 signature
 * with libsodium. Malformed input of either kind gives false, the same answer as a signature that
 * does not match.
 */
#include "shared/install_signature.h"

#include <sodium.h>

#ifndef NOLM_INSTALL_SITE
#define NOLM_INSTALL_SITE "https://nolm.dev"
#endif
#ifndef NOLM_INSTALL_KEY
#define NOLM_INSTALL_KEY ""
#endif

namespace nolm::shared {

InstallSource build_install_source() { return {NOLM_INSTALL_SITE, NOLM_INSTALL_KEY}; }

bool signature_matches(std::string_view message, std::string_view signature,
                       std::string_view public_key_hex) {
  if (signature.size() != crypto_sign_BYTES) return false;
  unsigned char key[crypto_sign_PUBLICKEYBYTES];
  size_t key_size = 0;
  // The key must be exactly 64 hex digits, which decode to 32 bytes.
  if (public_key_hex.size() != 2 * sizeof key ||
      sodium_hex2bin(key, sizeof key, public_key_hex.data(), public_key_hex.size(), nullptr,
                     &key_size, nullptr) != 0 ||
      key_size != sizeof key)
    return false;
  // sodium_init() returns 1 when the library is already set up, so only a negative result is a
  // failure.
  if (sodium_init() < 0) return false;
  return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.data()),
                                     reinterpret_cast<const unsigned char*>(message.data()),
                                     message.size(), key) == 0;
}

}  // namespace nolm::shared
