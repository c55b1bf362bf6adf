/*
 * Reads and saves whole text documents for an editor. Both entry points first pass the path
 * through folders::confine and go on with the path it returns, then do the file work in a job
 * given to spawn_blocking and await it. A save can carry the text the caller last saw; a
 * difference is answered as the ordinary value "stale", not as an error.
 */
#include "docs/docs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/unicode.h"
#include "folders/capped_read.h"
#include "folders/served_roots.h"
#include "runtime/blocking.h"

namespace nolm::docs {

namespace {

namespace fs = std::filesystem;

Result<std::string> save_blocking(const fs::path& path, const std::string& text,
                                  const std::optional<std::string>& expect) {
  // Exactly 1048576 bytes still pass; one more is refused before the file is touched.
  if (text.size() > kDocLimit) return std::unexpected(folders::kTooLarge);
  struct stat st {};
  // Refusing a missing path here is what keeps a save from creating a file; the open below has no
  // O_CREAT either.
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(folders::kNoFile);
  if (!S_ISREG(st.st_mode)) return std::unexpected(kNotAFileToSave);
  // Without `expect` the save is unconditional. The comparison is byte for byte and comes before
  // the open, because O_TRUNC would already have emptied the file.
  if (expect) {
    auto current = folders::read_at_most(path, kDocLimit);
    if (!current) return std::unexpected(current.error());
    if (*current != *expect) return std::string("stale");
  }
  // Written in place, so the file keeps its mode, owner and links.
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Kept aside because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return std::unexpected(std::string(std::strerror(err)));
    }
    // A write may take fewer bytes than asked; the loop goes on from where it stopped.
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return std::unexpected(std::string(std::strerror(errno)));
  return std::string("saved");
}

}  // namespace

asio::awaitable<Result<std::string>> read_doc(std::string path) {
  auto confined_or = co_await folders::confine(std::move(path));
  auto confined = CO_TRY(std::move(confined_or));
  const fs::path& file = confined;
  // Capturing by reference works because the coroutine frame, which owns the path, stays alive
  // while the job is awaited.
  auto job = [&file] { return folders::read_file_capped(file, kDocLimit); };
  auto bytes_or = co_await runtime::spawn_blocking(std::move(job));
  // Two results are nested: the outer one says whether the job ran, the inner one whether the read
  // succeeded.
  auto bytes_job = CO_TRY(std::move(bytes_or));
  auto bytes = CO_TRY(std::move(bytes_job));
  if (!is_valid_utf8(bytes)) co_return std::unexpected(kNotUtf8);
  co_return std::move(bytes);
}

asio::awaitable<Result<std::string>> save_doc(std::string path, std::string text,
                                              std::optional<std::string> expect) {
  // The size first, so an over-long text is refused wherever it was sent.
  if (text.size() > kDocLimit) co_return std::unexpected(folders::kTooLarge);
  auto confined_or = co_await folders::confine(std::move(path));
  auto confined = CO_TRY(std::move(confined_or));
  const fs::path& file = confined;
  auto job = [&file, &text, &expect] { return save_blocking(file, text, expect); };
  auto saved_or = co_await runtime::spawn_blocking(std::move(job));
  // Unwraps the job's own outcome; what remains is save_blocking's result, passed on as it is.
  auto saved = CO_TRY(std::move(saved_or));
  co_return std::move(saved);
}

}  // namespace nolm::docs
