#pragma once
// One level of a folder for the file browser: folders first, names compared
// case-insensitively, the entries git ignores marked.

#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "json/codec.h"

namespace nolm::folders {

namespace fs = std::filesystem;
namespace asio = boost::asio;

struct DirEntry {
  std::string name;
  std::string path;  // relative to the listed root: `dir` "/" name, `dir` as given
  bool is_dir = false;
  bool ignored = false;
  friend bool operator==(const DirEntry&, const DirEntry&) = default;
};
NOLM_JSON_RECORD(DirEntry, "DirEntry", field("name", &DirEntry::name),
                 field("path", &DirEntry::path), field("isDir", &DirEntry::is_dir),
                 field("ignored", &DirEntry::ignored))

// Folders first; then by the lower-cased name's bytes, ties by the name's.
void sort_entries(std::vector<DirEntry>& entries);

// The listing of `dir` under `cwd` (the canonical `cwd` itself when `dir` is
// empty), both checked already. A link has the kind of what it leads to
// (listing through one that leads outside `cwd` is still refused). The
// folder is read, and then each entry's metadata one at a time, on the
// blocking pool.
asio::awaitable<Result<std::vector<DirEntry>>> list_folder(fs::path cwd, fs::path folder,
                                                           std::string dir);

// The command: `cwd` must lie inside a served folder and the listed folder
// inside `cwd`.
asio::awaitable<Result<std::vector<DirEntry>>> list_dir(std::string cwd, std::string dir);

}  // namespace nolm::folders
