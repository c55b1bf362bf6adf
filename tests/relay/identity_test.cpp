#include "relay/identity.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ssl/context.hpp>
#include <fstream>
#include <sstream>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "relay/test_ca.h"
#include "support/temp_dir.h"

namespace nolm::relay {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;
using testing::epoch_seconds;
using testing::TestCa;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(RelayIdentity, KeysAreMadeOncePrivateAndReused) {
  nolm::testing::TempDir dir;
  const auto folder = dir / "data" / "relay";
  auto first = load_relay_identity(folder);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(folder / "identity.pk8"), 0600u);
  EXPECT_EQ(mode_of(folder / "tls-key.pem"), 0600u);
  const std::string pk8 = read_file(folder / "identity.pk8");
  EXPECT_EQ(pk8.size(), 85u);  // PKCS#8 v2: the seed and the public key
  EXPECT_TRUE(read_file(folder / "tls-key.pem").starts_with("-----BEGIN PRIVATE KEY-----"));

  auto second = load_relay_identity(folder);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(read_file(folder / "identity.pk8"), pk8);
  EXPECT_EQ(public_key_bytes((*second)->identity), public_key_bytes((*first)->identity));
  EXPECT_EQ((*second)->tls_pem, (*first)->tls_pem);
  EXPECT_EQ(public_key_bytes((*first)->identity).size(), 32u);

  // The signature verifies with the public half.
  std::string signature = sign((*first)->identity, "nolm-relay-attach");
  ASSERT_EQ(signature.size(), 64u);
  std::string pub = public_key_bytes((*first)->identity);
  Key verifier(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                           reinterpret_cast<const unsigned char*>(pub.data()), 32));
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, verifier.get());
  EXPECT_EQ(EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), 64,
                             reinterpret_cast<const unsigned char*>("nolm-relay-attach"), 17),
            1);
  EVP_MD_CTX_free(ctx);
}

TEST(RelayIdentity, DamagedKeyFilesStopTheStartAndAreKept) {
  // A readable PEM key followed by a byte that is not UTF-8.
  std::string not_utf8;
  {
    nolm::testing::TempDir fresh;
    ASSERT_TRUE(load_relay_identity(fresh / "relay"));
    not_utf8 = read_file(fresh / "relay" / "tls-key.pem") + "\xff\n";
  }
  const std::string_view kValidKeyNotUtf8 = not_utf8;
  struct Case {
    std::string_view file, content, error_start;
  };
  const Case cases[] = {
      {"identity.pk8", "garbage", "identity.pk8: "},
      {"identity.pk8", "", "identity.pk8: "},
      {"tls-key.pem", "-----BEGIN PRIVATE KEY-----\nxx\n-----END PRIVATE KEY-----\n",
       "no private key"},
      {"tls-key.pem", kValidKeyNotUtf8, "not UTF-8"},
  };
  for (const auto& c : cases) {
    nolm::testing::TempDir dir;
    std::filesystem::create_directories(dir / "relay");
    write_file(dir / "relay" / std::string(c.file), c.content);
    auto identity = load_relay_identity(dir / "relay");
    ASSERT_FALSE(identity) << c.file;
    EXPECT_TRUE(identity.error().starts_with(c.error_start)) << identity.error();
    EXPECT_EQ(read_file(dir / "relay" / std::string(c.file)), c.content);
  }
}

// The stored TLS key is used as the PEM key it holds, whatever its kind.
TEST(RelayIdentity, AStoredTlsKeyOfAnotherKindIsUsed) {
  nolm::testing::TempDir dir;
  const auto folder = dir / "relay";
  std::filesystem::create_directories(folder);
  EVP_PKEY* rsa = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048});
  ASSERT_NE(rsa, nullptr);
  BIO* out = BIO_new(BIO_s_mem());
  ASSERT_EQ(PEM_write_bio_PrivateKey(out, rsa, nullptr, nullptr, 0, nullptr, nullptr), 1);
  char* data = nullptr;
  const long size = BIO_get_mem_data(out, &data);
  const std::string pem(data, static_cast<size_t>(size));
  BIO_free(out);
  EVP_PKEY_free(rsa);
  write_file(folder / "tls-key.pem", pem);
  auto loaded = load_tls_key(folder);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(EVP_PKEY_get_base_id(loaded->first.get()), EVP_PKEY_RSA);
  EXPECT_EQ(loaded->second, pem);
}

TEST(RelayIdentity, UnreadableKeyIsAnErrorAndKept) {
  struct passwd* nobody = ::getpwnam("nobody");
  if (!nobody) GTEST_SKIP() << "no user nobody";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as nobody";
  nolm::testing::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const auto folder = dir / "relay";
  ASSERT_TRUE(load_identity(folder));
  ::chmod(folder.c_str(), 0755);
  const std::string before = read_file(folder / "identity.pk8");
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    if (::setgroups(0, nullptr) != 0 ||
        ::setresgid(nobody->pw_gid, nobody->pw_gid, nobody->pw_gid) != 0 ||
        ::setresuid(nobody->pw_uid, nobody->pw_uid, nobody->pw_uid) != 0) {
      ::_exit(3);
    }
    auto key = load_identity(folder);
    std::string text = key ? "loaded" : key.error();
    (void)!::write(pipe_fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string said;
  char buffer[512];
  ssize_t n;
  while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0)
    said.append(buffer, static_cast<size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(said, "identity.pk8: Permission denied");
  EXPECT_EQ(read_file(folder / "identity.pk8"), before);
}

TEST(RelayCertificate, VerdictsOverNinetyDays) {
  TestCa ca;
  Key key = testing::p256_key();
  const auto issued = Clock::now() - 1h;
  const int64_t from = epoch_seconds(issued);
  const int64_t until = from + 90 * 86400;
  std::string pem = ca.issue(key.get(), "abcd1234.relay.test", from, until);
  struct Case {
    std::string_view host;
    std::chrono::seconds after_issue;
    std::string_view verdict;
  };
  const Case cases[] = {
      {"abcd1234.relay.test", 0s, "fresh"},
      {"abcd1234.relay.test", 59 * 24h, "fresh"},
      {"abcd1234.relay.test", 60 * 24h - 1s, "fresh"},
      {"abcd1234.relay.test", 60 * 24h, "due"},
      {"abcd1234.relay.test", 90 * 24h - 1s, "due"},
      {"abcd1234.relay.test", 90 * 24h, "unusable"},
      {"ABCD1234.relay.test", 1s, "unusable"},
      {"other.relay.test", 1s, "unusable"},
  };
  for (const auto& c : cases) {
    auto check = check_certificate(pem, c.host,
                                   Clock::time_point(std::chrono::seconds(from)) + c.after_issue);
    ASSERT_TRUE(check) << check.error();
    const char* names[] = {"fresh", "due", "unusable"};
    EXPECT_EQ(names[static_cast<int>(*check)], c.verdict) << c.host << " " << c.after_issue.count();
  }
  EXPECT_FALSE(check_certificate("not a certificate", "h", Clock::now()));
  // No DNS names at all.
  std::string bare = ca.issue(key.get(), "", from, until);
  EXPECT_EQ(*check_certificate(bare, "nobody", Clock::now()), CertificateCheck::Unusable);
}

TEST(RelayCertificate, RequestNamesTheHostOnce) {
  Key key = testing::p256_key();
  auto pem = make_csr(key, "abcd1234.relay.test");
  ASSERT_TRUE(pem) << pem.error();
  BIO* in = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
  X509_REQ* req = PEM_read_bio_X509_REQ(in, nullptr, nullptr, nullptr);
  BIO_free(in);
  ASSERT_TRUE(req);
  EXPECT_EQ(X509_REQ_verify(req, key.get()), 1);
  char cn[256] = {};
  X509_NAME_get_text_by_NID(X509_REQ_get_subject_name(req), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "abcd1234.relay.test");
  EXPECT_EQ(X509_NAME_entry_count(X509_REQ_get_subject_name(req)), 1);
  STACK_OF(X509_EXTENSION)* extensions = X509_REQ_get_extensions(req);
  auto* names = static_cast<GENERAL_NAMES*>(
      X509V3_get_d2i(extensions, NID_subject_alt_name, nullptr, nullptr));
  ASSERT_TRUE(names);
  ASSERT_EQ(sk_GENERAL_NAME_num(names), 1);
  const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, 0);
  ASSERT_EQ(name->type, GEN_DNS);
  EXPECT_EQ(
      std::string(reinterpret_cast<const char*>(name->d.dNSName->data), name->d.dNSName->length),
      "abcd1234.relay.test");
  GENERAL_NAMES_free(names);
  sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);
  X509_REQ_free(req);
}

TEST(RelayCertificate, InstallRefusesAnotherNameAnotherKeyAndKeepsTheSlot) {
  nolm::testing::TempDir dir;
  auto identity = load_relay_identity(dir / "relay");
  ASSERT_TRUE(identity) << identity.error();
  RelayIdentity& id = **identity;
  TestCa ca;
  const int64_t now = epoch_seconds(Clock::now());
  const std::string host = "abcd1234.relay.test";
  std::string good = ca.issue(id.tls_key.get(), host, now - 60, now + 90 * 86400) + ca.pem;
  auto expires = install_certificate(id, good, host, Clock::now());
  ASSERT_TRUE(expires) << expires.error();
  EXPECT_NE(expires->find("GMT"), std::string::npos) << *expires;
  EXPECT_EQ(read_file(certificate_path(id.folder)), good);
  TlsConfig installed = id.tls();
  ASSERT_TRUE(installed);
  EXPECT_FALSE(needs_certificate(id.folder, host, Clock::now()));
  EXPECT_TRUE(needs_certificate(id.folder, "other.relay.test", Clock::now()));

  Key stranger = testing::p256_key();
  struct Case {
    std::string chain;
    std::string_view error_part;
  };
  const Case cases[] = {
      {ca.issue(id.tls_key.get(), "other.relay.test", now - 60, now + 86400),
       "not issued for abcd1234.relay.test"},
      {ca.issue(stranger.get(), host, now - 60, now + 86400), "the key does not fit"},
      {ca.issue(id.tls_key.get(), host, now - 86400, now - 60), "not issued for"},
      {"", "the chain holds no certificate"},
      {"-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", "chain: "},
      // A damaged block after the leaf is an error, not the end of the chain.
      {good.substr(0, good.find("-----END CERTIFICATE-----") + 26) +
           "\n-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
       "chain: "},
  };
  for (const auto& c : cases) {
    auto refused = install_certificate(id, c.chain, host, Clock::now());
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find(c.error_part), std::string::npos) << refused.error();
    EXPECT_EQ(read_file(certificate_path(id.folder)), good);
    EXPECT_EQ(id.tls(), installed);
  }
}

// Runs one in-memory handshake in which the client offers `alpn`.
struct Handshake {
  bool done = false;
  std::string picked;
};
Handshake shake(const TlsConfig& config, const std::string& alpn) {
  SSL_CTX* client_ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(client_ctx, SSL_VERIFY_NONE, nullptr);
  SSL* client = SSL_new(client_ctx);
  SSL* server = SSL_new(config->native_handle());
  BIO *client_io = nullptr, *server_io = nullptr;
  BIO_new_bio_pair(&client_io, 0, &server_io, 0);
  SSL_set_bio(client, client_io, client_io);
  SSL_set_bio(server, server_io, server_io);
  std::string wire(1, static_cast<char>(alpn.size()));
  wire += alpn;
  SSL_set_alpn_protos(client, reinterpret_cast<const unsigned char*>(wire.data()),
                      static_cast<unsigned>(wire.size()));
  SSL_set_connect_state(client);
  SSL_set_accept_state(server);
  Handshake result;
  for (int round = 0; round < 20; ++round) {
    int c = SSL_do_handshake(client);
    int s = SSL_do_handshake(server);
    if (c == 1 && s == 1) {
      result.done = true;
      break;
    }
    auto stuck = [](SSL* ssl, int rc) {
      int e = SSL_get_error(ssl, rc);
      return rc != 1 && e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE;
    };
    if (stuck(client, c) || stuck(server, s)) break;
  }
  const unsigned char* name = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(client, &name, &len);
  if (name) result.picked.assign(reinterpret_cast<const char*>(name), len);
  SSL_free(client);
  SSL_free(server);
  SSL_CTX_free(client_ctx);
  ERR_clear_error();
  return result;
}

TEST(RelayCertificate, ServerOffersOnlyHttp11) {
  nolm::testing::TempDir dir;
  auto identity = load_relay_identity(dir / "relay");
  ASSERT_TRUE(identity) << identity.error();
  TestCa ca;
  const int64_t now = epoch_seconds(Clock::now());
  std::string chain =
      ca.issue((*identity)->tls_key.get(), "abcd1234.relay.test", now - 60, now + 86400) + ca.pem;
  auto config = tls_server_config(chain, (*identity)->tls_pem);
  ASSERT_TRUE(config) << config.error();
  Handshake http = shake(*config, "http/1.1");
  EXPECT_TRUE(http.done);
  EXPECT_EQ(http.picked, "http/1.1");
  // A client that can speak nothing the server offers is refused (RFC 7301).
  EXPECT_FALSE(shake(*config, "h2").done);
}

}  // namespace
}  // namespace nolm::relay
