#pragma once
// A certificate authority made per test, issuing leaves for any name, key
// and validity, as the fake relay does.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <ctime>
#include <string>
#include <string_view>

#include "relay/identity.h"

namespace nolm::relay::testing {

inline Key p256_key() { return Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")); }

inline std::string pem_of(X509* cert) {
  BIO* out = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(out, cert);
  char* data = nullptr;
  long size = BIO_get_mem_data(out, &data);
  std::string text(data, static_cast<size_t>(size));
  BIO_free(out);
  return text;
}

struct TestCa {
  Key key = p256_key();
  X509* cert = nullptr;
  std::string pem;

  TestCa() {
    cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("nolm test ca"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24 * 365);
    X509_set_pubkey(cert, key.get());
    add_extension(cert, NID_basic_constraints, "critical,CA:TRUE");
    X509_sign(cert, key.get(), EVP_sha256());
    pem = pem_of(cert);
  }
  ~TestCa() { X509_free(cert); }
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  static void add_extension(X509* target, int nid, const std::string& value,
                            X509* issuer = nullptr) {
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer ? issuer : target, target, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    X509_add_ext(target, ext, -1);
    X509_EXTENSION_free(ext);
  }

  // A leaf for `host` (empty: no DNS name) over `subject`, valid from
  // `from` to `until` (seconds since the epoch).
  std::string issue(EVP_PKEY* subject, std::string_view host, int64_t from, int64_t until) const {
    static long serial = 100;
    X509* leaf = X509_new();
    X509_set_version(leaf, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(leaf), ++serial);
    X509_NAME* name = X509_get_subject_name(leaf);
    std::string cn = host.empty() ? "nobody" : std::string(host);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    X509_set_issuer_name(leaf, X509_get_subject_name(cert));
    ASN1_TIME_set(X509_getm_notBefore(leaf), static_cast<time_t>(from));
    ASN1_TIME_set(X509_getm_notAfter(leaf), static_cast<time_t>(until));
    X509_set_pubkey(leaf, subject);
    if (!host.empty()) add_extension(leaf, NID_subject_alt_name, "DNS:" + std::string(host), cert);
    X509_sign(leaf, key.get(), EVP_sha256());
    std::string text = pem_of(leaf);
    X509_free(leaf);
    return text;
  }
};

inline int64_t epoch_seconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace nolm::relay::testing
