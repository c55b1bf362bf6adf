#include "panel/drop.h"

#include <unistd.h>

#include <filesystem>

namespace nolm::devaze {

std::vector<std::string> regular_files(const std::vector<std::string>& paths) {
  std::vector<std::string> files;
  for (const std::string& path : paths) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec) || ec) continue;
    if (::access(path.c_str(), R_OK) != 0) continue;
    files.push_back(path);
  }
  return files;
}

}  // namespace nolm::devaze
