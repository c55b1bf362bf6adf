/*
 * Owns one read-only descriptor and reads from it at a given offset, piece by piece, or up to the
 * end. read_some and read_all move the descriptor's position, so read_all returns what lies after
 * earlier reads; length and read_exact_at leave it alone. A moved-from object holds -1, and its
 * reads fail.
 */
#include "store/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "runtime/os_error.h"

namespace nolm::store {

std::expected<LogFile, int> LogFile::open_read(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  return LogFile(fd);
}

LogFile::LogFile(LogFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

LogFile& LogFile::operator=(LogFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

LogFile::~LogFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<uint64_t> LogFile::length() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return std::unexpected(runtime::os_error_text(errno));
  return static_cast<uint64_t>(st.st_size);
}

Result<> LogFile::read_exact_at(uint64_t offset, char* out, size_t size) const {
  while (size > 0) {
    ssize_t n = ::pread(fd_, out, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(runtime::os_error_text(errno));
    }
    // The file ended before size bytes were read; out may be partly filled by then.
    if (n == 0) return std::unexpected("failed to fill whole buffer");
    out += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return {};
}

std::expected<size_t, int> LogFile::read_some(char* out, size_t size) {
  while (true) {
    ssize_t n = ::read(fd_, out, size);
    // May be less than size, and 0 means the end when size is not 0.
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return std::unexpected(errno);
  }
}

Result<std::string> LogFile::read_all() {
  // One byte more than the length, so the end shows without a second buffer.
  auto len = length();
  // A 10-byte file gets 11 bytes, so the read after the tenth returns 0 without doubling. An
  // unknown length starts at 65536.
  std::string bytes(len ? *len + 1 : 65536, '\0');
  size_t filled = 0;
  while (true) {
    if (filled == bytes.size()) bytes.resize(bytes.size() * 2);
    auto n = read_some(bytes.data() + filled, bytes.size() - filled);
    if (!n) return std::unexpected(runtime::os_error_text(n.error()));
    if (*n == 0) break;
    filled += *n;
  }
  bytes.resize(filled);
  return bytes;
}

std::string log_open_failure(int err) {
  return with_cause("could not open session file", runtime::os_error_text(err));
}

}  // namespace nolm::store
