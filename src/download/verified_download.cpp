/*
 * Streams an HTTP body into a temporary file while hashing it, then checks length and digest
 * before reporting success. The stream calls `head` with the status, which opens the file, and
 * `chunk` with the body's pieces, which checks, hashes, writes and counts them. Both callbacks
 * share the coroutine's locals and leave the precise reason in `failure` when they stop the
 * transfer. On failure the temporary file may remain, partly or fully written.
 */
#include "download/verified_download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include <openssl/evp.h>

#include "http/http_client.h"
#include "runtime/os_error.h"

namespace nolm::download {

namespace {

constexpr std::size_t kWriteBuffer = 8192;

// The temporary file behind a write buffer of its own.
class PartFile {
 public:
  // Covers the early exits: the descriptor is released, and bytes still in the buffer are dropped,
  // not written.
  ~PartFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  std::optional<std::string> open(const std::filesystem::path& path) {
    // Private before the first byte: an older ".part" keeps its mode when
    // it is truncated, so the mode is set on the open file too.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd_ < 0) return runtime::os_error_text(errno);
    // On failure the descriptor stays in fd_, and the destructor closes it.
    if (::fchmod(fd_, 0600) != 0) return runtime::os_error_text(errno);
    return std::nullopt;
  }
  std::optional<std::string> write(std::string_view bytes) {
    // Small pieces are gathered, and the buffer is emptied before it would pass 8192 bytes. With
    // 8000 bytes held and 500 arriving, the 8000 are written and the 500 start the next batch. A
    // piece of 8192 or more goes straight to the file; anything held was flushed first, so the
    // byte order is kept.
    if (buffer_.size() + bytes.size() > kWriteBuffer) {
      if (auto failed = flush()) return failed;
    }
    if (bytes.size() >= kWriteBuffer) return write_out(bytes);
    buffer_.append(bytes);
    return std::nullopt;
  }
  std::optional<std::string> flush() {
    auto failed = write_out(buffer_);
    buffer_.clear();
    return failed;
  }
  std::optional<std::string> close() {
    // Given up before closing, so the destructor cannot close the same descriptor number a second
    // time, even when close reports an error.
    int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return runtime::os_error_text(errno);
    return std::nullopt;
  }

 private:
  // Repeats after short writes and signals until nothing is left, so success means the system
  // accepted the whole view.
  std::optional<std::string> write_out(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return runtime::os_error_text(errno);
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return std::nullopt;
  }

  int fd_ = -1;
  std::string buffer_;
};

std::string size_mismatch(std::uint64_t received, std::uint64_t size) {
  return "downloaded " + std::to_string(received) + " bytes where " + std::to_string(size) +
         " were expected";
}

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr);
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::update(std::string_view bytes) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size());
}

// Finalises the context, so it is read once, after the last update.
std::string Sha256::hex() {
  unsigned char bytes[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), bytes, &length);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < length; ++i) {
    // High half first: the byte 0x3f becomes "3" and then "f".
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

asio::awaitable<std::expected<void, DownloadError>> download_verified_file(
    std::string url, std::filesystem::path temp_path, std::string sha256, std::uint64_t size,
    DownloadProgress progress, DownloadCancel cancelled) {
  PartFile file;
  Sha256 digest;
  std::uint64_t received = 0;
  std::uint64_t reported = 0;
  std::optional<DownloadError> failure;

  // The file is opened only after a 2xx status, so a refused request neither creates nor truncates
  // the temporary file.
  http::HttpHead head = [&](long status) -> Result<> {
    if (status < 200 || status > 299) {
      failure = DownloadError{"download failed with status " + http::status_text(status)};
      failure->status = status;
      return std::unexpected(failure->message);
    }
    if (auto failed = file.open(temp_path)) {
      failure = DownloadError{"could not open the download file", *failed};
      return std::unexpected(failure->message);
    }
    return {};
  };
  // Runs per piece of the body; returning an error stops the transfer, with the details kept in
  // `failure`.
  http::HttpChunk chunk = [&](std::string_view bytes) -> Result<> {
    if (cancelled && cancelled()) {
      failure = DownloadError{"download cancelled", std::nullopt, true};
      return std::unexpected(failure->message);
    }
    // A server sending more than was published would fill the disk before the end's check.
    if (bytes.size() > size - received) {
      // The subtraction above cannot wrap, because `received` grows only by pieces that passed
      // this check. With size 100 and 90 received, a piece of 11 is refused and reported as 101
      // bytes.
      failure = DownloadError{size_mismatch(received + bytes.size(), size)};
      return std::unexpected(failure->message);
    }
    digest.update(bytes);
    if (auto failed = file.write(bytes)) {
      failure = DownloadError{"could not write the download to disk", *failed};
      return std::unexpected(failure->message);
    }
    received += bytes.size();
    // Measured from the last report, not from multiples of the step: a single 10 MiB piece gives
    // one report, and the next needs 4 MiB more.
    if (received - reported >= kProgressStep) {
      reported = received;
      if (progress) progress(received, size);
    }
    return {};
  };
  auto streamed = co_await http::http_get_stream(std::move(url), std::move(head), std::move(chunk));
  if (!streamed) {
    // A reason recorded by a callback wins over the stream's general error, so a cancel or a full
    // disk is not reported as an interrupted connection.
    if (failure) co_return std::unexpected(std::move(*failure));
    using Kind = http::StreamFailure::Kind;
    const char* message = streamed.error().kind == Kind::unreachable
                              ? "could not reach the download server"
                              : "the download was interrupted";
    co_return std::unexpected(DownloadError{message, streamed.error().text});
  }
  // Buffered bytes must reach the file before it is closed, and close can itself report a write
  // error, so both are checked before the content is accepted.
  if (auto failed = file.flush()) {
    co_return std::unexpected(DownloadError{"could not finish writing the download", *failed});
  }
  if (auto failed = file.close()) {
    co_return std::unexpected(DownloadError{"could not finish writing the download", *failed});
  }
  // Too many bytes were refused while streaming, so this catches a body that ended early.
  if (received != size) co_return std::unexpected(DownloadError{size_mismatch(received, size)});
  if (digest.hex() != sha256) {
    co_return std::unexpected(DownloadError{"the download does not match its published checksum"});
  }
  co_return std::expected<void, DownloadError>{};
}

}  // namespace nolm::download
