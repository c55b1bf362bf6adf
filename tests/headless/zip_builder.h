/*
 * Builds small zip files on disk from a list of in-memory entries, each a regular file or a
 * symbolic link.
 */
#pragma once
// Zip archives for the install tests, written with libarchive.

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

namespace nolm::headless::testing {

struct ZipEntry {
  std::string name;
  std::string content;
  unsigned mode = 0644;
  std::string link;  // a symbolic link to this target when set
};

// Entries are written in the order given, and an existing file at the path is replaced.
inline void write_zip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries) {
  archive* out = archive_write_new();
  archive_write_set_format_zip(out);
  archive_write_open_filename(out, path.c_str());
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    // A link takes its target from the header alone, so its content and mode are ignored.
    if (!e.link.empty()) {
      archive_entry_set_filetype(entry, AE_IFLNK);
      archive_entry_set_symlink(entry, e.link.c_str());
      archive_entry_set_perm(entry, 0777);
    } else {
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_perm(entry, e.mode);
      // The size must be set before the header is written, since libarchive takes no more data
      // than the header declared.
      archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
    }
    archive_write_header(out, entry);
    if (e.link.empty()) archive_write_data(out, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  archive_write_close(out);
  archive_write_free(out);
}

}  // namespace nolm::headless::testing
