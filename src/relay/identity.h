#pragma once
// This machine's relay keys and certificate, in the data directory's
// "relay" folder: the Ed25519 identity that signs each attach, the P-256 TLS
// key, and the chain the relay issued for the attached host name, with the
// TLS server configuration that visitors are served with.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/result.h"

typedef struct evp_pkey_st EVP_PKEY;
namespace boost::asio::ssl {
class context;
}

namespace nolm::relay {

struct KeyFree {
  void operator()(EVP_PKEY* key) const;
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using TlsConfig = std::shared_ptr<boost::asio::ssl::context>;

struct RelayIdentity {
  std::filesystem::path folder;
  Key identity;                               // Ed25519
  Key tls_key;                                // ECDSA P-256
  std::string tls_pem;                        // PKCS#8 PEM of tls_key
  std::string certificate_file = "cert.pem";  // a tunnel keeps "certificate.pem"
  // How long to wait before asking again after the relay refused a
  // certificate: it keeps growing across reconnects and starts over once one
  // comes. None until the first refusal. The connection's strand owns it.
  std::optional<std::chrono::milliseconds> certificate_retry;

  // What visitors are served with; replaced whole.
  TlsConfig tls() const;
  void set_tls(TlsConfig config);

 private:
  mutable std::shared_mutex tls_lock_;  // guards tls_
  TlsConfig tls_;
};

// "identity.pk8": made (folder 0700, file 0600) when missing, else read; a
// file that is there but unreadable or not a key is an error and is kept.
Result<Key> load_identity(const std::filesystem::path& folder);
// "tls-key.pem", the same way; the PEM text beside the key.
Result<std::pair<Key, std::string>> load_tls_key(const std::filesystem::path& folder);
// Both keys, as the client starts with them.
Result<std::unique_ptr<RelayIdentity>> load_relay_identity(const std::filesystem::path& folder);

// The 32-byte public half, and a signature of `message`.
std::string public_key_bytes(const Key& identity);
std::string sign(const Key& identity, std::string_view message);

enum class CertificateCheck { Fresh, Due, Unusable };
// Of the first certificate in `pem`: Unusable when `hostname` is not among
// its DNS names or it expired; Due once at most a third of its validity is
// left; an unreadable certificate is an error.
Result<CertificateCheck> check_certificate(std::string_view pem, std::string_view hostname,
                                           std::chrono::system_clock::time_point now);
std::filesystem::path certificate_path(const std::filesystem::path& folder);
std::filesystem::path certificate_path(const RelayIdentity& identity);
bool needs_certificate(const std::filesystem::path& folder, std::string_view hostname,
                       std::chrono::system_clock::time_point now);
bool needs_certificate(const RelayIdentity& identity, std::string_view hostname,
                       std::chrono::system_clock::time_point now);

// A PKCS#10 request in PEM: subject CN and one DNS name, both `hostname`.
Result<std::string> make_csr(const Key& tls_key, std::string_view hostname);

// Serves `chain` with `key_pem`, no client certificates, ALPN "http/1.1".
Result<TlsConfig> tls_server_config(std::string_view chain, std::string_view key_pem);

// Installs a `Certificate`: refused (nothing written, the slot kept) unless
// its leaf names `hostname`, fits the TLS key and has not expired; else
// "cert.pem" is written and the slot replaced. Gives the expiry as text.
Result<std::string> install_certificate(RelayIdentity& identity, std::string_view chain,
                                        std::string_view hostname,
                                        std::chrono::system_clock::time_point now);

}  // namespace nolm::relay
