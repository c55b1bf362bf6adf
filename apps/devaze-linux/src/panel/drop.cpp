/*
 * Sorts out dropped paths with one file system check each, keeping order and duplicates.
 */
#include "panel/drop.h"

#include <filesystem>

namespace nolm::devaze {

std::vector<std::string> regular_files(const std::vector<std::string>& paths) {
  std::vector<std::string> files;
  for (const std::string& path : paths) {
    std::error_code ec;
    // With `ec` a failed check skips the path instead of throwing. Links are followed, so a link
    // to a regular file passes.
    if (!std::filesystem::is_regular_file(path, ec) || ec) continue;
    files.push_back(path);
  }
  return files;
}

}  // namespace nolm::devaze
