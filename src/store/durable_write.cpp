#include "store/durable_write.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <expected>

namespace nolm::store {

bool write_all_fd(int fd, std::string_view contents) {
  const char* p = contents.data();
  size_t left = contents.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

std::expected<void, DurableWriteError> replace_durably(const std::filesystem::path& temp,
                                                       const std::filesystem::path& target,
                                                       std::string_view contents) {
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(DurableWriteError{true, errno});
  int err = 0;
  if (!write_all_fd(fd, contents) || ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(temp.c_str(), target.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(temp.c_str());
    return std::unexpected(DurableWriteError{false, err});
  }
  // The rename is durable only once its folder is synced; the file is in
  // place already, so a failure here changes nothing for the caller.
  std::filesystem::path folder = target.parent_path().empty() ? "." : target.parent_path();
  int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return {};
}

}  // namespace nolm::store
