/*
 * Keeps an identity key and a TLS key in one folder and turns the TLS key plus an issued chain
 * into the server configuration for visitors. load_relay_identity reads or creates both keys,
 * make_csr signs a request with the TLS key, and install_certificate checks the chain that comes
 * back, stores it and swaps it in. The same verdict on a certificate decides both whether a chain
 * may be installed and whether a new one is due. Failures travel as Result values, with OpenSSL's
 * reason taken from its error queue. Of RelayIdentity's fields, just the TLS configuration is
 * guarded by a lock.
 */
#include "relay/identity.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <boost/asio/ssl/context.hpp>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "base/unicode.h"
#include "store/utilities.h"

namespace nolm::relay {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

void KeyFree::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

TlsConfig RelayIdentity::tls() const {
  // Readers share the lock just long enough to copy the pointer. The copy keeps its context alive
  // for the holder even after set_tls has replaced the slot.
  std::shared_lock lock(tls_lock_);
  return tls_;
}

void RelayIdentity::set_tls(TlsConfig config) {
  std::unique_lock lock(tls_lock_);
  tls_ = std::move(config);
}

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* c) const { X509_free(c); }
};
using Bio = std::unique_ptr<BIO, BioFree>;
using Cert = std::unique_ptr<X509, X509Free>;

// The newest OpenSSL error, or `fallback`.
std::string ssl_error(std::string_view fallback) {
  // The peek has to come before the clear, or the code would be 0. Clearing the whole queue keeps
  // older entries from being reported as the cause of a later failure.
  unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  // This gives null for a code with no registered reason, and then the formatted text with its
  // numeric code is used.
  const char* reason = ERR_reason_error_string(code);
  return reason ? std::string(reason) : std::string(text);
}

Bio memory(std::string_view text) {
  // The BIO reads straight from `text` without copying it, so the characters must outlive the
  // returned Bio.
  return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

std::string drain(BIO* bio) {
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer, so the bytes are copied out before the caller
  // frees it.
  long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(size));
}

// Nothing when the file does not exist; an error when it is there but
// cannot be read.
Result<std::optional<std::string>> read_if_there(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Saved at once, because building the message below may itself change errno.
    int error = errno;
    // Callers make a new key when they get nothing here, so only a missing file may count as
    // nothing. A permission error taken the same way would put a fresh key in place of the
    // existing one.
    if (error == ENOENT) return std::nullopt;
    return std::unexpected(path.filename().string() + ": " + std::strerror(error));
  }
  std::ostringstream out;
  // An empty file gives an empty string, not nothing, so the key loaders report it as a bad key
  // and do not replace it.
  out << in.rdbuf();
  if (in.bad()) return std::unexpected(path.filename().string() + ": could not read");
  return out.str();
}

Result<void> make_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected("could not create " + folder.string() + ": " + ec.message());
  // create_directories applies the umask to a new folder and leaves an existing one as it was, so
  // the mode is set explicitly in both cases.
  if (::chmod(folder.c_str(), 0700) != 0) {
    return std::unexpected("could not create " + folder.string() + ": " + std::strerror(errno));
  }
  return {};
}

// The folder comes first, so a first start without one can still store its key.
Result<void> write_key(const fs::path& folder, const fs::path& path, std::string_view bytes) {
  TRY(make_folder(folder));
  if (auto written = store::write_atomic_sync(path, bytes); !written) {
    return std::unexpected(with_cause("could not write " + path.string(), written.error()));
  }
  return {};
}

// Ed25519 in PKCS#8: v1 (seed only) or v2 (the public key after it).
constexpr unsigned char kPkcs8V1[] = {0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06,
                                      0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
constexpr unsigned char kPkcs8V2[] = {0x30, 0x53, 0x02, 0x01, 0x01, 0x30, 0x05, 0x06,
                                      0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
constexpr unsigned char kPublicTag[] = {0xa1, 0x23, 0x03, 0x21, 0x00};

// Joins the 16-byte prefix, 32 seed bytes, the 5-byte tag and 32 public bytes, 85 in all, which is
// the v2 form that parse_pkcs8 accepts. `key` must be an Ed25519 key that holds its private half.
std::string pkcs8_v2(const Key& key) {
  unsigned char seed[32];
  size_t seed_len = sizeof seed;
  EVP_PKEY_get_raw_private_key(key.get(), seed, &seed_len);
  std::string out(reinterpret_cast<const char*>(kPkcs8V2), sizeof kPkcs8V2);
  out.append(reinterpret_cast<const char*>(seed), 32);
  out.append(reinterpret_cast<const char*>(kPublicTag), sizeof kPublicTag);
  out += public_key_bytes(key);
  // A plain memset on a buffer that is about to go out of scope may be optimised away;
  // OPENSSL_cleanse is not.
  OPENSSL_cleanse(seed, sizeof seed);
  return out;
}

// Compares against two fixed layouts instead of parsing DER in general, so the same key in any
// other encoding is refused.
Result<Key> parse_pkcs8(std::string_view der) {
  auto starts = [&](const unsigned char* prefix, size_t n) {
    return der.size() >= n && std::memcmp(der.data(), prefix, n) == 0;
  };
  // The exact sizes, 48 bytes for v1 and 85 for v2, are tested first. They tell the forms apart
  // and keep the fixed offsets used below inside the data.
  bool v1 = der.size() == sizeof kPkcs8V1 + 32 && starts(kPkcs8V1, sizeof kPkcs8V1);
  bool v2 = der.size() == sizeof kPkcs8V2 + 32 + sizeof kPublicTag + 32 &&
            starts(kPkcs8V2, sizeof kPkcs8V2) &&
            std::memcmp(der.data() + sizeof kPkcs8V2 + 32, kPublicTag, sizeof kPublicTag) == 0;
  if (!v1 && !v2) return std::unexpected(std::string("not an Ed25519 PKCS#8 document"));
  // Both prefixes are 16 bytes long, so the seed starts at the same offset in either form.
  auto seed = reinterpret_cast<const unsigned char*>(der.data() + sizeof kPkcs8V1);
  Key key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, 32));
  if (!key) return std::unexpected(ssl_error("invalid Ed25519 key"));
  // OpenSSL derives the public half from the seed, so comparing it with the stored last 32 bytes
  // catches a file in which either half was damaged. A v1 file stores no public half to compare.
  if (v2 && public_key_bytes(key) != der.substr(der.size() - 32)) {
    return std::unexpected(std::string("the public key does not match the private key"));
  }
  return key;
}

}  // namespace

// Gives an empty string on failure, which can never equal the 32 bytes parse_pkcs8 compares it
// with.
std::string public_key_bytes(const Key& identity) {
  unsigned char raw[32];
  size_t len = sizeof raw;
  if (EVP_PKEY_get_raw_public_key(identity.get(), raw, &len) != 1) return {};
  return std::string(reinterpret_cast<const char*>(raw), len);
}

// Ed25519 does its own hashing, so no digest is named, and it has to be signed in one call because
// it offers no streaming updates. The result is 64 bytes, or an empty string when signing failed.
std::string sign(const Key& identity, std::string_view message) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char signature[64];
  size_t len = sizeof signature;
  bool ok =
      EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, identity.get()) == 1 &&
      EVP_DigestSign(ctx, signature, &len, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) return {};
  return std::string(reinterpret_cast<const char*>(signature), len);
}

Result<Key> load_identity(const fs::path& folder) {
  const fs::path path = folder / "identity.pk8";
  auto bytes = TRY(read_if_there(path));
  if (!bytes) {
    Key fresh(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    if (!fresh) return std::unexpected(ssl_error("could not make a key"));
    bytes = pkcs8_v2(fresh);
    // Stored before it is used: if the write fails no key is returned, so the caller never runs
    // with an identity that would be gone at the next start.
    TRY(write_key(folder, path, *bytes));
  }
  // A fresh key is parsed back from its own bytes, so the first start takes the same path as later
  // ones.
  auto key = parse_pkcs8(*bytes);
  if (!key) return std::unexpected(with_cause("identity.pk8", key.error()));
  return key;
}

Result<std::pair<Key, std::string>> load_tls_key(const fs::path& folder) {
  const fs::path path = folder / "tls-key.pem";
  auto text = TRY(read_if_there(path));
  if (!text) {
    Key fresh(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!fresh) return std::unexpected(ssl_error("could not make a key"));
    Bio out(BIO_new(BIO_s_mem()));
    // No cipher and no passphrase are given, so the PEM is written unencrypted and can be loaded
    // unattended.
    if (PEM_write_bio_PrivateKey(out.get(), fresh.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
        1) {
      return std::unexpected(ssl_error("could not encode the key"));
    }
    text = drain(out.get());
    TRY(write_key(folder, path, *text));
  }
  if (!is_valid_utf8(*text)) return std::unexpected(std::string("not UTF-8 text"));
  auto in = memory(*text);
  Key key(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr));
  if (!key) return std::unexpected(with_cause("no private key", ssl_error("unreadable")));
  // The text is returned as well because tls_server_config takes PEM and parses it again at each
  // installation.
  return std::pair{std::move(key), std::move(*text)};
}

Result<std::unique_ptr<RelayIdentity>> load_relay_identity(const fs::path& folder) {
  auto identity = TRY(load_identity(folder));
  auto [tls_key, tls_pem] = TRY(load_tls_key(folder));
  // The struct holds a mutex and so cannot be moved, hence the heap object. Its TLS slot is still
  // empty here: tls() gives null until set_tls has been called.
  auto out = std::make_unique<RelayIdentity>();
  out->folder = folder;
  out->identity = std::move(identity);
  out->tls_key = std::move(tls_key);
  out->tls_pem = std::move(tls_pem);
  return out;
}

namespace {

// Reads the first block and ignores any after it, so in a chain this is the leaf.
Result<Cert> first_certificate(std::string_view pem) {
  auto in = memory(pem);
  Cert cert(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
  if (!cert) return std::unexpected(with_cause("no certificate", ssl_error("unreadable")));
  return cert;
}

// Looks at the alternative names alone, not at the subject's CN, and compares bytes exactly: an
// entry "*.example.com" does not match "a.example.com".
bool names_host(X509* cert, std::string_view hostname) {
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (!names) return false;
  bool found = false;
  for (int i = 0; i < sk_GENERAL_NAME_num(names) && !found; ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    // `d` is a union, and dNSName is its valid member just for this type.
    if (name->type != GEN_DNS) continue;
    const ASN1_IA5STRING* dns = name->d.dNSName;
    // The stored length is used, not a terminator, so a NUL byte inside the name cannot make it
    // look shorter.
    found = std::string_view(reinterpret_cast<const char*>(dns->data),
                             static_cast<size_t>(dns->length)) == hostname;
  }
  GENERAL_NAMES_free(names);
  return found;
}

int64_t seconds_of(const ASN1_TIME* t) {
  struct tm parts {};
  ASN1_TIME_to_tm(t, &parts);
  // The parsed fields are in UTC; mktime would shift them by the local time zone.
  return static_cast<int64_t>(timegm(&parts));
}

CertificateCheck verdict(X509* cert, std::string_view hostname, Clock::time_point now) {
  const int64_t not_before = seconds_of(X509_get0_notBefore(cert));
  const int64_t not_after = seconds_of(X509_get0_notAfter(cert));
  const int64_t at =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // The second of expiry itself already counts as expired.
  if (!names_host(cert, hostname) || at >= not_after) return CertificateCheck::Unusable;
  // Multiplying avoids the rounding of a division. For a certificate valid 90 days, 31 days left
  // gives 93 > 90, so Fresh; 30 days left gives 90 > 90, which is false, so Due.
  return (not_after - at) * 3 > (not_after - not_before) ? CertificateCheck::Fresh
                                                         : CertificateCheck::Due;
}

std::string expiry_text(X509* cert) {
  Bio out(BIO_new(BIO_s_mem()));
  ASN1_TIME_print(out.get(), X509_get0_notAfter(cert));  // "Mar  1 12:00:00 2026 GMT"
  return drain(out.get());
}

}  // namespace

Result<CertificateCheck> check_certificate(std::string_view pem, std::string_view hostname,
                                           Clock::time_point now) {
  auto cert = TRY(first_certificate(pem));
  return verdict(cert.get(), hostname, now);
}

fs::path certificate_path(const fs::path& folder) { return folder / "cert.pem"; }
// Uses the identity's own file name, so it can differ from the folder overload, which assumes
// "cert.pem".
fs::path certificate_path(const RelayIdentity& identity) {
  return identity.folder / identity.certificate_file;
}

namespace {
bool certificate_file_due(const fs::path& file, std::string_view hostname, Clock::time_point now) {
  auto text = read_if_there(file);
  // A file that cannot be read is treated like a missing one: the answer is to get a new
  // certificate, not to report an error.
  if (!text || !*text) return true;
  auto check = check_certificate(**text, hostname, now);
  // Damaged and Unusable certificates count as due as well.
  return !check || *check != CertificateCheck::Fresh;
}
}  // namespace

bool needs_certificate(const fs::path& folder, std::string_view hostname, Clock::time_point now) {
  return certificate_file_due(certificate_path(folder), hostname, now);
}
bool needs_certificate(const RelayIdentity& identity, std::string_view hostname,
                       Clock::time_point now) {
  return certificate_file_due(certificate_path(identity), hostname, now);
}

Result<std::string> make_csr(const Key& tls_key, std::string_view hostname) {
  X509_REQ* req = X509_REQ_new();
  X509_NAME* subject = X509_NAME_new();
  X509_EXTENSIONS* extensions = sk_X509_EXTENSION_new_null();
  std::string san = "DNS:" + std::string(hostname);
  X509_EXTENSION* alt = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, san.c_str());
  // The chain stops at the first step that fails. Signing comes last because the signature covers
  // the subject, key and extensions set before it.
  bool ok = req && subject && extensions && alt && X509_REQ_set_version(req, 0) == 1 &&
            X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(hostname.data()),
                                       static_cast<int>(hostname.size()), -1, 0) == 1 &&
            X509_REQ_set_subject_name(req, subject) == 1 &&
            X509_REQ_set_pubkey(req, tls_key.get()) == 1 &&
            sk_X509_EXTENSION_push(extensions, alt) > 0 &&
            X509_REQ_add_extensions(req, extensions) == 1 &&
            X509_REQ_sign(req, tls_key.get(), EVP_sha256()) > 0;
  std::string pem;
  if (ok) {
    Bio out(BIO_new(BIO_s_mem()));
    ok = PEM_write_bio_X509_REQ(out.get(), req) == 1;
    pem = drain(out.get());
  }
  std::string error = ok ? "" : ssl_error("could not build the request");
  sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);  // frees `alt` too
  // The request stored its own copy of the subject, so the two are freed separately.
  X509_NAME_free(subject);
  X509_REQ_free(req);
  if (!ok) return std::unexpected(error);
  return pem;
}

Result<TlsConfig> tls_server_config(std::string_view chain, std::string_view key_pem) {
  auto config = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
  SSL_CTX* ctx = config->native_handle();
  auto key_in = memory(key_pem);
  Key key(PEM_read_bio_PrivateKey(key_in.get(), nullptr, nullptr, nullptr));
  if (!key) return std::unexpected(with_cause("tls key", ssl_error("no private key")));
  auto in = memory(chain);
  std::vector<Cert> certs;
  // Drops stale errors, so that the check after the loop sees just what reading this chain left
  // behind.
  ERR_clear_error();
  while (Cert cert{PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr)})
    certs.push_back(std::move(cert));
  // Only "no further block" ends the chain; a damaged block would cut it short.
  if (unsigned long last = ERR_peek_last_error();
      last != 0 &&
      !(ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE)) {
    return std::unexpected(with_cause("chain", ssl_error("unreadable certificate")));
  }
  ERR_clear_error();
  // Text without any block also ends in "no start line" and passes the check above, so it is
  // caught here.
  if (certs.empty()) return std::unexpected(std::string("the chain holds no certificate"));
  // The first block is the leaf. The context takes its own reference, so `certs` can still free
  // every entry.
  if (SSL_CTX_use_certificate(ctx, certs[0].get()) != 1) {
    return std::unexpected(with_cause("certificate", ssl_error("unusable")));
  }
  for (size_t i = 1; i < certs.size(); ++i) {
    // add1 takes a reference; add0 would take over the one `certs` holds, and the certificate
    // would be freed twice.
    if (SSL_CTX_add1_chain_cert(ctx, certs[i].get()) != 1) {
      return std::unexpected(with_cause("chain", ssl_error("unusable")));
    }
  }
  // The certificate must already be set, since the key is checked against it.
  if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    return std::unexpected(
        with_cause("the key does not fit the certificate", ssl_error("mismatch")));
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_alpn_select_cb(
      ctx,
      [](SSL*, const unsigned char** out, unsigned char* out_len, const unsigned char* in,
         unsigned int in_len, void*) -> int {
        // Each name follows its length, here 8. The array is static because `picked` may point
        // into it and is read after the callback returns.
        static const unsigned char kOffered[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
        unsigned char* picked = nullptr;
        if (SSL_select_next_proto(&picked, out_len, kOffered, sizeof kOffered, in, in_len) !=
            OPENSSL_NPN_NEGOTIATED) {
          // This ends the handshake when the client's list lacks http/1.1. A client that sends no
          // ALPN list does not reach this callback and can still connect.
          return SSL_TLSEXT_ERR_ALERT_FATAL;  // no_application_protocol
        }
        *out = picked;
        return SSL_TLSEXT_ERR_OK;
      },
      nullptr);
  return config;
}

Result<std::string> install_certificate(RelayIdentity& identity, std::string_view chain,
                                        std::string_view hostname, Clock::time_point now) {
  // Building the configuration first also proves that the chain parses and fits the key, before
  // anything is changed.
  auto config = TRY(tls_server_config(chain, identity.tls_pem));
  auto leaf = TRY(first_certificate(chain));
  // A chain for another name (or one already expired) would fail every
  // visitor: the certificate in place keeps serving instead.
  if (verdict(leaf.get(), hostname, now) == CertificateCheck::Unusable) {
    return std::unexpected("not issued for " + std::string(hostname));
  }
  std::string expires = expiry_text(leaf.get());
  // The file is written before the slot is replaced: if the write fails, the old configuration
  // keeps serving. A leaf that is merely Due is still accepted.
  TRY(store::write_atomic_sync(certificate_path(identity), chain));
  identity.set_tls(std::move(config));
  return expires;
}

}  // namespace nolm::relay
