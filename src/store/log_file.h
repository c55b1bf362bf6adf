#pragma once
// A session log opened for reading: whole reads, exact reads at a position
// and its length, with the operating system's error text as the failure.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "base/result.h"

namespace nolm::store {

class LogFile {
 public:
  // The errno of a failed open (ENOENT for a missing log).
  static std::expected<LogFile, int> open_read(const std::filesystem::path& path);

  LogFile(LogFile&& other) noexcept;
  LogFile& operator=(LogFile&& other) noexcept;
  ~LogFile();

  Result<uint64_t> length() const;
  // Exactly `size` bytes from `offset` into `out`; a file that ends sooner
  // fails.
  Result<> read_exact_at(uint64_t offset, char* out, size_t size) const;
  // The next bytes from the current position; 0 at the end of the file.
  // Interrupted reads are repeated.
  std::expected<size_t, int> read_some(char* out, size_t size);
  // The whole file from its start.
  Result<std::string> read_all();

  int fd() const { return fd_; }

 private:
  explicit LogFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// "could not open session file: <cause>" for the errno of a failed open.
std::string log_open_failure(int err);

}  // namespace nolm::store
