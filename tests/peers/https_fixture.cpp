/*
 * Runs a small HTTPS server on the loopback address inside the test's own process and answers with
 * what the test registered. The constructor writes a fresh certificate to a file, binds a free
 * port and starts an accepting thread, which hands each connection to a worker thread. A worker
 * reads one request, records it, picks the reply by method and path, and sends it either whole or
 * in paced pieces before closing. The registered answers, recorded requests and worker list are
 * shared under one mutex, while the stop flag and the counters are read and changed outside it.
 */
#include "https_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <stdexcept>
#include <utility>

namespace nolm::peers {

namespace {

// Makes a self-signed certificate with a new key, writes it out as PEM for clients to trust, and
// returns a context that the caller must free.
SSL_CTX* make_context(const std::filesystem::path& cert_path) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Valid from a minute ago, so a small clock difference does not make it look not yet valid,
  // until an hour from now.
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
  // Clients check an IP address against the subject alternative names, and CA:TRUE lets the
  // certificate serve as its own trust anchor.
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    // The certificate takes a copy, so the extension is freed here on each pass.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signing comes last because the signature covers all the fields set above.
  X509_sign(cert, key, EVP_sha256());

  FILE* out = std::fopen(cert_path.c_str(), "w");
  PEM_write_X509(out, cert);
  std::fclose(out);

  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(ctx, cert);
  SSL_CTX_use_PrivateKey(ctx, key);
  // The context holds its own references to the certificate and key, so the local ones are
  // dropped.
  X509_free(cert);
  EVP_PKEY_free(key);
  return ctx;
}

// Reads up to the blank line, then as much body as the length header declares. Returns false when
// the connection ends or fails first.
bool read_request(SSL* ssl, std::string& head, std::string& body) {
  std::string data;
  char buf[4096];
  size_t end = std::string::npos;
  // Searches all the data after each read, so a blank line split between two reads is still found.
  while ((end = data.find("\r\n\r\n")) == std::string::npos) {
    int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) return false;
    data.append(buf, static_cast<size_t>(n));
  }
  head = data.substr(0, end);
  // A read can run past the head; what follows the four separator bytes is already body.
  body = data.substr(end + 4);
  // A client that asks before sending a large body gets its go-ahead at once.
  if (head.find("\r\nExpect: 100-continue") != std::string::npos ||
      head.find("\r\nexpect: 100-continue") != std::string::npos) {
    static constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
    if (SSL_write(ssl, kContinue, sizeof kContinue - 1) <= 0) return false;
  }
  size_t length = 0;
  auto at = head.find("\r\ncontent-length:");
  if (at == std::string::npos) at = head.find("\r\nContent-Length:");
  // The number parser skips the space after the colon and stops at the line end, so
  // "Content-Length: 12" gives 12.
  if (at != std::string::npos) length = std::stoul(head.substr(head.find(':', at) + 1));
  while (body.size() < length) {
    int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) return false;
    body.append(buf, static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

// The socket is listening and the port known before this returns, so url() can be used at once.
// The thread starts last because it uses the context and the socket.
HttpsFixture::HttpsFixture(const std::filesystem::path& folder)
    : cert_path_(folder / "fixture-cert.pem") {
  // A client that stops reading mid-answer must not end the test's process.
  ::signal(SIGPIPE, SIG_IGN);
  ctx_ = make_context(cert_path_);
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The port stays 0, which lets the system pick a free one; getsockname reads it back below.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0) {
    throw std::runtime_error("fixture: cannot listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { serve(); });
}

// The order matters: the accepting thread is joined first so that no new workers appear, then the
// workers, and only then are the socket and context released.
HttpsFixture::~HttpsFixture() {
  stopping_ = true;
  acceptor_.join();
  std::vector<std::thread> workers;
  {
    // The list is taken out under the lock but joined without it, since a worker may still need
    // the lock to finish.
    std::lock_guard guard(lock_);
    workers.swap(workers_);
  }
  for (auto& w : workers) w.join();
  ::close(listen_fd_);
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

std::string HttpsFixture::url() const { return "https://127.0.0.1:" + std::to_string(port_); }

// Replaces any earlier answer for the same method and path, and holds for any number of requests.
void HttpsFixture::answer(const std::string& method, const std::string& path, Answer answer) {
  std::lock_guard guard(lock_);
  answers_[method + " " + path] = std::move(answer);
}

// Takes precedence over answer() for the same key. With answers A and B, the requests get A, B, B
// and so on.
void HttpsFixture::answer_in_turn(const std::string& method, const std::string& path,
                                  std::vector<Answer> answers) {
  std::lock_guard guard(lock_);
  turns_[method + " " + path] = std::move(answers);
}

std::vector<HttpsFixture::Seen> HttpsFixture::requests() const {
  std::lock_guard guard(lock_);
  return seen_;
}

std::size_t HttpsFixture::request_count() const {
  std::lock_guard guard(lock_);
  return seen_.size();
}

// Polls in 50 ms steps so that the stop flag is noticed even when nobody connects.
void HttpsFixture::serve() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard guard(lock_);
    workers_.emplace_back([this, fd] { handle(fd); });
  }
}

void HttpsFixture::handle(int fd) {
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
  SSL_set_fd(ssl, fd);
  std::string head, body;
  if (SSL_accept(ssl) == 1 && read_request(ssl, head, body)) {
    // "GET /a HTTP/1.1" splits into the method "GET" and the path "/a".
    std::string first = head.substr(0, head.find("\r\n"));
    std::string method = first.substr(0, first.find(' '));
    std::string rest = first.substr(method.size() + 1);
    std::string path = rest.substr(0, rest.find(' '));
    Answer reply{404, "not found", "text/plain"};
    const int now = ++answering_;
    // Raises the recorded peak without a lock. If another thread changes it first, the exchange
    // reloads it and the loop tries again: with now 3 and a peak just moved from 1 to 2, the
    // second try stores 3.
    for (int most = most_at_once_; now > most && !most_at_once_.compare_exchange_weak(most, now);) {
    }
    // Lowers the count exactly once, at end() or, failing that, on leaving the scope, which covers
    // the early return too.
    struct Answered {
      std::atomic<int>& count;
      bool open = true;
      void end() {
        if (std::exchange(open, false)) --count;
      }
      ~Answered() { end(); }
    } answered{answering_};
    {
      std::lock_guard guard(lock_);
      // Recorded before the delay, so a test can see the request while its answer is still
      // pending. The header text begins with a line break, so the first header can be searched for
      // like the others.
      seen_.push_back({method, path, head.substr(first.size()), body});
      auto it = answers_.find(method + " " + path);
      if (it != answers_.end()) reply = it->second;
      if (auto turn = turns_.find(method + " " + path);
          turn != turns_.end() && !turn->second.empty()) {
        reply = turn->second.front();
        if (turn->second.size() > 1) turn->second.erase(turn->second.begin());
      }
    }
    auto until = std::chrono::steady_clock::now() + reply.delay;
    // Waits in short slices so that the destructor is not held up by a long delay.
    while (std::chrono::steady_clock::now() < until && !stopping_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    bool streaming = reply.repeat > 1 || reply.chunk || reply.pause.count() || reply.cut_after;
    if (!streaming) {
      std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\n";
      if (!reply.content_type.empty()) out += "Content-Type: " + reply.content_type + "\r\n";
      for (const auto& h : reply.headers) out += h + "\r\n";
      using Length = Answer::Length;
      // A declared value replaces the real size, so the header can be made to disagree with the
      // body.
      if (reply.length == Length::Declared) {
        out += "Content-Length: " + std::to_string(reply.declared.value_or(reply.body.size())) +
               "\r\n";
      } else if (reply.length == Length::Chunked) {
        out += "Transfer-Encoding: chunked\r\n";
      }
      out += "Connection: close\r\n\r\n";
      if (reply.length == Length::Chunked) {
        constexpr size_t kChunk = 65536;
        // A body of 70000 bytes goes out as chunks of 65536 and 4464, with the sizes written in
        // hex as 10000 and 1170. An empty body sends only the closing chunk.
        for (size_t at = 0; at < reply.body.size(); at += kChunk) {
          std::string piece = reply.body.substr(at, kChunk);
          char size[32];
          std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
          out += size + piece + "\r\n";
        }
        out += "0\r\n\r\n";
      } else {
        out += reply.body;
      }
      // Answered from here on: the client can send its next request as soon
      // as it has read this one, before this thread runs again.
      answered.end();
      // A client that stops reading ends the writes.
      for (size_t at = 0; at < out.size();) {
        // Each write offers at most 1 MiB, and the position moves on by what was accepted.
        const int n = SSL_write(ssl, out.data() + at,
                                static_cast<int>(std::min<size_t>(out.size() - at, 1 << 20)));
        if (n <= 0) break;
        at += static_cast<size_t>(n);
      }
    } else {
      std::uint64_t copies = reply.repeat > 1 ? reply.repeat : 1;
      std::uint64_t total = reply.body.size() * copies;
      std::string out = "HTTP/1.1 " + std::to_string(reply.status) +
                        " X\r\nContent-Type: " + reply.content_type + "\r\n";
      // The full total is declared even when the answer will be cut, so the client can tell that
      // the body came up short.
      if (reply.length != Answer::Length::Undeclared)
        out += "Content-Length: " + std::to_string(total) + "\r\n";
      for (const auto& line : reply.headers) out += line + "\r\n";
      out += "Connection: close\r\n\r\n";
      bool whole = SSL_write(ssl, out.data(), static_cast<int>(out.size())) > 0;
      // A cut beyond the end is held to the total, but the connection is still dropped abruptly.
      std::uint64_t limit = reply.cut_after ? std::min(*reply.cut_after, total) : total;
      std::size_t piece = reply.chunk ? reply.chunk : std::size_t{1} << 16;
      for (std::uint64_t sent = 0; whole && sent < limit && !stopping_;) {
        std::string part;
        // Fills one piece across the seams between copies: "abc" three times in pieces of 4 goes
        // out as "abca", "bcab" and "c".
        while (part.size() < piece && sent + part.size() < limit) {
          std::uint64_t at = (sent + part.size()) % (reply.body.empty() ? 1 : reply.body.size());
          std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(
              {reply.body.size() - at, piece - part.size(), limit - sent - part.size()}));
          part.append(reply.body, static_cast<std::size_t>(at), take);
        }
        whole = SSL_write(ssl, part.data(), static_cast<int>(part.size())) > 0;
        sent += part.size();
        auto until = std::chrono::steady_clock::now() + reply.pause;
        // No pause follows the last piece, and a stop ends the wait early.
        while (sent < limit && std::chrono::steady_clock::now() < until && !stopping_)
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      if (reply.cut_after) {
        // Cut without a TLS close, as a dropped connection would.
        SSL_free(ssl);
        ::close(fd);
        return;
      }
    }
    // Tells the client that the stream ended on purpose, which matters when no length was
    // declared.
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  ::close(fd);
}

}  // namespace nolm::peers
