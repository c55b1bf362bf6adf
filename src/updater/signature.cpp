/*
 * Checks an update package against a minisign public key and signature, both handed over as base64
 * of their files. Each file is decoded to lines, and the binary fields inside those lines are
 * base64 again. The order of checks matters: form and key id first, then the package's signature,
 * then the signature over the trusted comment, and only then the version that comment names. Every
 * failure returns a text saying which step did not hold. The one shared state is the key override,
 * guarded by its mutex.
 */
#include "updater/signature.h"

#include <sodium.h>

#include <cstdio>
#include <mutex>
#include <optional>
#include <vector>

#include "base/unicode.h"
#include "updater/semver.h"

#ifndef NOLM_UPDATE_KEY
#define NOLM_UPDATE_KEY ""
#endif

namespace nolm::updater {

namespace {

constexpr size_t kKeyIdBytes = 8;

struct Pinned {
  std::mutex mutex;
  // Empty until a test sets it; the key compiled in is used as long as it is.
  std::optional<std::string> key;  // guarded by mutex
};
Pinned& pinned() {
  // Allocated once and never freed, so it stays usable while other static objects are being
  // destroyed.
  static auto* p = new Pinned();
  return *p;
}

std::optional<std::string> from_base64(std::string_view text) {
  // Decoded bytes are never more than the base64 characters they came from, so the text's length
  // is room enough; the real length is set afterwards.
  std::string out(text.size(), '\0');
  size_t length = 0;
  // Line ends are skipped. With no end pointer passed, libsodium fails on anything left over after
  // the base64, so trailing junk is refused too.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), "\r\n", &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  out.resize(length);
  return out;
}

// The lines of a minisign file, without their line ends.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  // A final line end adds no empty line: "a\n" gives one line, and an empty text gives none.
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

// Why a text is not base64: its first stray byte, or its length.
std::string base64_fault(std::string_view text) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    if (c == '\r' || c == '\n') continue;
    // Padding counts as such only when nothing but "=" and line ends follow. In "QQ=A" the "=" is
    // therefore reported as invalid byte 0x3d at offset 2.
    if (c == '=' && text.find_first_not_of("=\r\n", at) == std::string_view::npos) break;
    if (kAlphabet.find(c) == std::string_view::npos) {
      char shown[8];
      std::snprintf(shown, sizeof shown, "0x%02x", static_cast<unsigned char>(c));
      return "invalid byte " + std::string(shown) + " at offset " + std::to_string(at);
    }
  }
  return "invalid length or padding";
}

// A file given as base64 of its text: its lines.
Result<std::vector<std::string>> decode_file(std::string_view base64, std::string_view what) {
  auto bytes = from_base64(base64);
  if (!bytes)
    return std::unexpected(std::string(what) + " is not valid base64: " + base64_fault(base64));
  if (!is_valid_utf8(*bytes))
    return std::unexpected(std::string(what) +
                           " could not be decoded; it must be the base64 contents of the "
                           "`.sig` file made when the release was packaged");
  return lines_of(*bytes);
}

std::string_view without_leading_v(std::string_view text) {
  while (text.starts_with('v')) text.remove_prefix(1);
  return text;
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

Result<void> check_signed_version(std::string_view trusted_comment, std::string_view announced) {
  std::optional<std::string_view> signed_version;
  for (std::string_view rest = trusted_comment;;) {
    const size_t tab = rest.find('\t');
    std::string_view field = rest.substr(0, tab);
    if (field.starts_with("version:")) {
      // Skips the eight characters of "version:". The first such field decides; later ones are not
      // looked at.
      signed_version = field.substr(8);
      break;
    }
    if (tab == std::string_view::npos) break;
    rest.remove_prefix(tab + 1);
  }
  // A comment without the field passes, as there is nothing to compare.
  if (!signed_version) return {};
  auto a = parse_semver(without_leading_v(*signed_version));
  auto b = parse_semver(without_leading_v(announced));
  // The fields are compared rather than the kept text, so "v1.2.0" and "1.2.0" agree, while a
  // differing build part does not. If either side is no semantic version, the raw texts must
  // match, leading "v" included: "v2024" and "2024" differ.
  const bool same = a && b ? a->major == b->major && a->minor == b->minor && a->patch == b->patch &&
                                 a->pre == b->pre && a->build == b->build
                           : *signed_version == announced;
  if (same) return {};
  return std::unexpected("The update was signed for version " + std::string(*signed_version) +
                         " but the update endpoint announced version " + std::string(announced) +
                         ". The endpoint response may have been tampered with to force installing "
                         "a different release.");
}

Result<void> verify_update_signature(std::string_view package, std::string_view signature,
                                     std::string_view public_key,
                                     std::optional<std::string_view> announced) {
  // libsodium returns 1 when it was already started, so only a negative result is a failure and
  // repeated calls are fine.
  if (sodium_init() < 0) return std::unexpected(std::string("the signature checker did not start"));
  auto key_lines = decode_file(public_key, "the update key");
  if (!key_lines) return std::unexpected(key_lines.error());
  // An untrusted comment, then "Ed", the key id and the key.
  std::optional<std::string> key;
  // The line count is tested before the lines are indexed. A file of the wrong shape leaves the
  // key empty, which the next check reports.
  if (key_lines->size() >= 2 && (*key_lines)[0].starts_with("untrusted comment: "))
    key = from_base64((*key_lines)[1]);
  // The exact size, 2 + 8 + 32 = 42 bytes, is what makes the fixed offsets below valid.
  if (!key || key->size() != 2 + kKeyIdBytes + crypto_sign_PUBLICKEYBYTES ||
      !key->starts_with("Ed"))
    return std::unexpected(std::string("the update key is not a minisign public key"));

  auto sig_lines = decode_file(signature, "the update's signature");
  if (!sig_lines) return std::unexpected(sig_lines.error());
  constexpr std::string_view kTrusted = "trusted comment: ";
  // Four lines are needed: untrusted comment, signature, trusted comment, and the signature over
  // the latter two.
  if (sig_lines->size() < 4 || !(*sig_lines)[0].starts_with("untrusted comment: ") ||
      !(*sig_lines)[2].starts_with(kTrusted))
    return std::unexpected(std::string("the update's signature is not a minisign signature"));
  auto sig = from_base64((*sig_lines)[1]);
  auto global = from_base64((*sig_lines)[3]);
  // Here the size is 2 + 8 + 64 = 74 bytes; the last line holds a bare 64-byte signature with no
  // algorithm or key id.
  if (!sig || sig->size() != 2 + kKeyIdBytes + crypto_sign_BYTES || !global ||
      global->size() != crypto_sign_BYTES)
    return std::unexpected(std::string("the update's signature is not a minisign signature"));
  const std::string algorithm = sig->substr(0, 2);
  if (algorithm != "Ed" && algorithm != "ED")
    return std::unexpected(std::string("the update's signature has an unknown algorithm"));
  // The key id only gives a clearer message for a mismatched key; it proves nothing, and the
  // signature check below decides.
  if (sig->compare(2, kKeyIdBytes, *key, 2, kKeyIdBytes) != 0)
    return std::unexpected(std::string("the update was signed with another key"));
  // Both pointers reach into the decoded strings, so key and sig must stay alive and unchanged
  // until the second verification is done.
  const auto* pk = reinterpret_cast<const unsigned char*>(key->data() + 2 + kKeyIdBytes);
  const auto* signature_bytes =
      reinterpret_cast<const unsigned char*>(sig->data() + 2 + kKeyIdBytes);

  std::string message(package);
  // "Ed" signs the package itself, "ED" its 64-byte BLAKE2b hash, so the hash replaces the message
  // before the check.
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
  // The signed bytes are the 64 raw signature bytes followed by the comment without its prefix.
  // This ties the two together: a trusted comment taken from the file of a different signature
  // fails here.
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(comment.data()),
                                  comment.size(), pk) != 0)
    return std::unexpected(
        std::string("the update's trusted comment does not match its signature"));
  // Only now is the comment known to be the signer's.
  if (announced) return check_signed_version((*sig_lines)[2].substr(kTrusted.size()), *announced);
  // With no announced version the two signatures alone decide.
  return {};
}

}  // namespace nolm::updater
