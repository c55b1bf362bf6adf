#pragma once
// A small HTTPS server on 127.0.0.1 for tests: a self-signed certificate
// made when it starts (written to a PEM file the client can trust), canned
// answers by method and path, optional delays, and a log of the requests.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace nolm::peers {

class HttpsFixture {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";  // empty: no such header
    std::chrono::milliseconds delay{0};
    // How the body's length is told: declared, in chunks, by closing the
    // connection, or declared as `declared` bytes whatever the body holds.
    enum class Length { Declared, Chunked, Undeclared } length = Length::Declared;
    std::optional<size_t> declared;
    // Streaming: the body sent `repeat` times over (0 and 1: once), in
    // pieces of `chunk` bytes with `pause` between them, the connection cut
    // after `cut_after` bytes of body; Content-Length is the whole unless
    // the length is Undeclared.
    std::uint64_t repeat = 0;
    std::size_t chunk = 0;
    std::chrono::milliseconds pause{0};
    std::optional<std::uint64_t> cut_after;
    std::vector<std::string> headers;  // further "Name: value" lines
  };
  struct Seen {
    std::string method;
    std::string path;
    std::string headers;  // the raw header lines
    std::string body;
  };

  // Writes the certificate into `folder`.
  explicit HttpsFixture(const std::filesystem::path& folder);
  ~HttpsFixture();
  HttpsFixture(const HttpsFixture&) = delete;
  HttpsFixture& operator=(const HttpsFixture&) = delete;

  // "https://127.0.0.1:PORT".
  std::string url() const;
  const std::filesystem::path& certificate() const { return cert_path_; }

  // The answer to "METHOD /path"; anything else gets 404.
  void answer(const std::string& method, const std::string& path, Answer answer);
  // Answers taken in turn by the requests to "METHOD /path", the last one kept.
  void answer_in_turn(const std::string& method, const std::string& path,
                      std::vector<Answer> answers);
  std::vector<Seen> requests() const;
  std::size_t request_count() const;
  // The most requests that were being answered at one time since the
  // fixture started: a plain answer counts until its writing begins, a
  // streamed one until it ends.
  int most_at_once() const { return most_at_once_; }

 private:
  void serve();
  void handle(int fd);

  std::filesystem::path cert_path_;
  void* ctx_ = nullptr;  // SSL_CTX
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> answering_{0};
  std::atomic<int> most_at_once_{0};
  std::thread acceptor_;
  mutable std::mutex lock_;
  std::map<std::string, Answer> answers_;             // guarded by lock_
  std::map<std::string, std::vector<Answer>> turns_;  // guarded by lock_
  std::vector<Seen> seen_;                            // guarded by lock_
  std::vector<std::thread> workers_;                  // guarded by lock_
};

}  // namespace nolm::peers
