/*
 * Hashes a token into a short identity, the same for the same token, and turns WebSocket addresses
 * into their HTTP counterparts.
 */
#include "machines/server_names.h"

#include <openssl/evp.h>

#include <array>

namespace nolm::machines {

std::string server_identity(std::string_view serve_token) {
  std::string input = "nolm-server";
  // Pushed on its own, since a NUL inside the literal would end the text there.
  input.push_back('\0');
  input.append(serve_token);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_Digest(input.data(), input.size(), digest.data(), &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 8; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

std::string base_address(std::string_view address) {
  if (address.starts_with("wss://")) return "https://" + std::string(address.substr(6));
  std::string out(address);
  if (auto at = out.find("ws://"); at != std::string::npos) out.replace(at, 5, "http://");
  return out;
}

}  // namespace nolm::machines
