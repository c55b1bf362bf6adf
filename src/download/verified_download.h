#pragma once
// A large file fetched into the caller's ".part" file, hashed as it streams,
// and accepted only when its size and SHA-256 are the published ones.
// Renaming, unpacking and deleting the file stay the caller's.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace nolm::download {

namespace asio = boost::asio;

struct DownloadError {
  std::string message;
  std::optional<std::string> cause;
  bool cancelled = false;      // "download cancelled": the cancel check said so
  std::optional<long> status;  // the answer's status, when it was refused by it

  // The message alone.
  const std::string& plain() const { return message; }
  // The message, then ": " and the cause.
  std::string full() const { return cause ? message + ": " + *cause : message; }
};

using DownloadProgress = std::function<void(std::uint64_t received, std::uint64_t total)>;
using DownloadCancel = std::function<bool()>;

inline constexpr std::uint64_t kProgressStep = 4 * 1024 * 1024;

// SHA-256 fed piece by piece, read out as 64 lower-case hex digits.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes);
  std::string hex();

 private:
  void* ctx_;  // EVP_MD_CTX
};

// `sha256` is 64 lower-case hex digits, compared as text. Progress comes at
// most once per 4 MiB, never at the start or the end. No time limit of its
// own: a quiet connection waits, and the cancel check is asked per chunk.
asio::awaitable<std::expected<void, DownloadError>> download_verified_file(
    std::string url, std::filesystem::path temp_path, std::string sha256, std::uint64_t size,
    DownloadProgress progress, DownloadCancel cancelled);

}  // namespace nolm::download
