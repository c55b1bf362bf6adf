#include "updater/signature.h"

#include <sodium.h>

#include <mutex>
#include <optional>
#include <vector>

#include "base/unicode.h"

#ifndef NOLM_UPDATE_KEY
#define NOLM_UPDATE_KEY ""
#endif

namespace nolm::updater {

namespace {

constexpr size_t kKeyIdBytes = 8;

struct Pinned {
  std::mutex mutex;
  std::optional<std::string> key;  // guarded by mutex
};
Pinned& pinned() {
  static auto* p = new Pinned();
  return *p;
}

std::optional<std::string> from_base64(std::string_view text) {
  std::string out(text.size(), '\0');
  size_t length = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), "\r\n", &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  out.resize(length);
  return out;
}

// The lines of a minisign file, without their line ends.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// A file given as base64 of its text: its lines.
Result<std::vector<std::string>> decode_file(std::string_view base64, std::string_view what) {
  auto bytes = from_base64(base64);
  if (!bytes) return std::unexpected(std::string(what) + " is not valid base64");
  if (!is_valid_utf8(*bytes))
    return std::unexpected(std::string(what) +
                           " could not be decoded; it must be the base64 contents of the "
                           "minisign file made when the release was packaged");
  return lines_of(*bytes);
}

}  // namespace

std::string pinned_update_key() {
  std::lock_guard lock(pinned().mutex);
  return pinned().key.value_or(NOLM_UPDATE_KEY);
}

void set_pinned_update_key_for_tests(std::string key) {
  std::lock_guard lock(pinned().mutex);
  pinned().key = std::move(key);
}

Result<void> verify_update_signature(std::string_view package, std::string_view signature,
                                     std::string_view public_key) {
  if (sodium_init() < 0) return std::unexpected(std::string("the signature checker did not start"));
  auto key_lines = decode_file(public_key, "the update key");
  if (!key_lines) return std::unexpected(key_lines.error());
  // An untrusted comment, then "Ed", the key id and the key.
  std::optional<std::string> key;
  if (key_lines->size() >= 2 && (*key_lines)[0].starts_with("untrusted comment: "))
    key = from_base64((*key_lines)[1]);
  if (!key || key->size() != 2 + kKeyIdBytes + crypto_sign_PUBLICKEYBYTES ||
      !key->starts_with("Ed"))
    return std::unexpected(std::string("the update key is not a minisign public key"));

  auto sig_lines = decode_file(signature, "the update's signature");
  if (!sig_lines) return std::unexpected(sig_lines.error());
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (sig_lines->size() < 4 || !(*sig_lines)[0].starts_with("untrusted comment: ") ||
      !(*sig_lines)[2].starts_with(kTrusted))
    return std::unexpected(std::string("the update's signature is not a minisign signature"));
  auto sig = from_base64((*sig_lines)[1]);
  auto global = from_base64((*sig_lines)[3]);
  if (!sig || sig->size() != 2 + kKeyIdBytes + crypto_sign_BYTES || !global ||
      global->size() != crypto_sign_BYTES)
    return std::unexpected(std::string("the update's signature is not a minisign signature"));
  const std::string algorithm = sig->substr(0, 2);
  if (algorithm != "Ed" && algorithm != "ED")
    return std::unexpected(std::string("the update's signature has an unknown algorithm"));
  if (sig->compare(2, kKeyIdBytes, *key, 2, kKeyIdBytes) != 0)
    return std::unexpected(std::string("the update was signed with another key"));
  const auto* pk = reinterpret_cast<const unsigned char*>(key->data() + 2 + kKeyIdBytes);
  const auto* signature_bytes =
      reinterpret_cast<const unsigned char*>(sig->data() + 2 + kKeyIdBytes);

  std::string message(package);
  if (algorithm == "ED") {
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest,
                       reinterpret_cast<const unsigned char*>(package.data()), package.size(),
                       nullptr, 0);
    message.assign(reinterpret_cast<char*>(digest), sizeof digest);
  }
  if (crypto_sign_verify_detached(signature_bytes,
                                  reinterpret_cast<const unsigned char*>(message.data()),
                                  message.size(), pk) != 0)
    return std::unexpected(std::string("the update's signature does not match its package"));
  // The trusted comment is signed with the signature.
  std::string comment = sig->substr(2 + kKeyIdBytes) + (*sig_lines)[2].substr(kTrusted.size());
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(comment.data()),
                                  comment.size(), pk) != 0)
    return std::unexpected(
        std::string("the update's trusted comment does not match its signature"));
  return {};
}

}  // namespace nolm::updater
