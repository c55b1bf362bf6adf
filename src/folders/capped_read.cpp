/*
 * Reads files up to a size limit and guesses whether one is binary. The capped read checks type
 * and size first, then reads with the limit enforced again on the bytes that really arrive,
 * because the file can grow between the two.
 */
#include "folders/capped_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace nolm::folders {

namespace {

std::unexpected<ReadFailure> os_error(int err) {
  return std::unexpected(ReadFailure{.text = std::strerror(err)});
}

std::unexpected<ReadFailure> too_large() {
  return std::unexpected(ReadFailure{.kind = ReadFailureKind::too_large, .text = kTooLarge});
}

}  // namespace

// stat follows symbolic links, so a link to a regular file passes with its target's size.
Result<uint64_t> regular_file_size(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(kNoFile);
  if (!S_ISREG(st.st_mode)) return std::unexpected(kNotAFileToShow);
  return static_cast<uint64_t>(st.st_size);
}

std::expected<std::string, ReadFailure> read_at_most(const fs::path& path, uint64_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  std::string bytes;
  char buffer[65536];
  for (;;) {
    // Never past one byte over the limit: that byte alone says "too large".
    const uint64_t left = limit - bytes.size();
    // The size never exceeds the limit here, so the subtraction above cannot wrap. With a limit of
    // 10, the first read asks for 11 bytes: a 12-byte file returns 11 and is too large, while a
    // 10-byte file returns 10, and the next read asks for 1 and meets the end.
    const size_t want = left >= sizeof buffer ? sizeof buffer : static_cast<size_t>(left) + 1;
    ssize_t n = ::read(fd, buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, as close may overwrite errno.
      int err = errno;
      ::close(fd);
      return os_error(err);
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
    if (bytes.size() > limit) {
      ::close(fd);
      return too_large();
    }
  }
  ::close(fd);
  return bytes;
}

std::expected<std::string, ReadFailure> read_file_capped(const fs::path& path, uint64_t limit) {
  // Comes before the open, which on a pipe could block until a writer appears.
  auto size = regular_file_size(path);
  if (!size) return std::unexpected(ReadFailure{.text = std::move(size).error()});
  if (*size > limit) return too_large();
  return read_at_most(path, limit);
}

bool looks_binary(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[8000];
  size_t got = 0;
  while (got < sizeof buffer) {
    ssize_t n = ::read(fd, buffer + got, sizeof buffer - got);
    if (n < 0 && errno == EINTR) continue;
    // A read error ends the loop like the end of the file; the bytes read so far decide.
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  // Searches only the `got` bytes that were filled; an empty file is therefore not binary.
  return std::memchr(buffer, '\0', got) != nullptr;
}

}  // namespace nolm::folders
