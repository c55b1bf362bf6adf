#pragma once
// What a drop of files on the panel attaches: the dropped paths that name
// existing regular files, in the order dropped. Folders and missing paths
// are skipped without a message; a file this user cannot read is attached
// all the same.

#include <string>
#include <vector>

namespace nolm::devaze {

std::vector<std::string> regular_files(const std::vector<std::string>& paths);

}  // namespace nolm::devaze
