/*
 * Tells which processes hold the flock of a file by matching its device and inode against the text
 * of /proc/locks. The path overload gets both numbers from stat() and hands the text to the
 * parsing overload, and holds_flock() searches that result. Each call reads the table again, so an
 * answer can be out of date as soon as it is returned.
 */
#include "shared/file_locks.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "shared/process_table.h"

namespace nolm::shared {

std::vector<std::uint32_t> flock_holders(std::string_view proc_locks, std::uint64_t device,
                                         std::uint64_t inode) {
  std::vector<std::uint32_t> out;
  const unsigned major = ::gnu_dev_major(device);
  const unsigned minor = ::gnu_dev_minor(device);
  char file[64];
  // Built in the table's own notation, device numbers in hex and inode in decimal, so a plain text
  // comparison is enough: major 8, minor 1, inode 5678 gives "08:01:5678".
  std::snprintf(file, sizeof file, "%02x:%02x:%llu", major, minor,
                static_cast<unsigned long long>(inode));
  size_t at = 0;
  while (at < proc_locks.size()) {
    size_t end = proc_locks.find('\n', at);
    if (end == std::string_view::npos) end = proc_locks.size();
    std::string_view line = proc_locks.substr(at, end - at);
    at = end + 1;
    // "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"; a waiter's line
    // has "->" before its type and holds nothing.
    std::vector<std::string_view> words;
    for (size_t w = 0; w < line.size();) {
      while (w < line.size() && line[w] == ' ') ++w;
      size_t e = line.find(' ', w);
      if (e == std::string_view::npos) e = line.size();
      if (e > w) words.push_back(line.substr(w, e - w));
      w = e;
    }
    // On a waiter's line the arrow is words[1] and pushes FLOCK to words[2], so this test drops it
    // as well.
    if (words.size() < 6 || words[1] != "FLOCK" || words[5] != file) continue;
    std::uint32_t pid = 0;
    auto [ptr, ec] = std::from_chars(words[4].data(), words[4].data() + words[4].size(), pid);
    // The whole word must be a positive number; "-1" does not parse as unsigned, and 0 names no
    // process.
    if (ec == std::errc() && ptr == words[4].data() + words[4].size() && pid != 0)
      out.push_back(pid);
  }
  return out;
}

std::vector<std::uint32_t> flock_holders(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return flock_holders(read_proc_file("/proc/locks"), st.st_dev, st.st_ino);
}

bool holds_flock(std::uint32_t pid, const std::filesystem::path& path) {
  const auto holders = flock_holders(path);
  return std::find(holders.begin(), holders.end(), pid) != holders.end();
}

}  // namespace nolm::shared
