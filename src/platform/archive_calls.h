#pragma once
// libarchive's functions as the update install and the headless browser's
// unpacking call them, from the library opened at the first unpacking rather
// than linked (platform/loaded_library.h says why).

#include <archive.h>
#include <archive_entry.h>

#include "base/result.h"
#include "platform/loaded_library.h"

namespace nolm::platform {

#define NOLM_ARCHIVE_CALLS(X)         \
  X(archive_entry_filetype)           \
  X(archive_entry_hardlink)           \
  X(archive_entry_pathname)           \
  X(archive_entry_perm)               \
  X(archive_entry_set_hardlink)       \
  X(archive_entry_set_pathname)       \
  X(archive_entry_symlink)            \
  X(archive_error_string)             \
  X(archive_read_data_block)          \
  X(archive_read_free)                \
  X(archive_read_new)                 \
  X(archive_read_next_header)         \
  X(archive_read_open_filename)       \
  X(archive_read_open_memory)         \
  X(archive_read_support_filter_gzip) \
  X(archive_read_support_format_tar)  \
  X(archive_read_support_format_zip)  \
  X(archive_write_close)              \
  X(archive_write_data_block)         \
  X(archive_write_disk_new)           \
  X(archive_write_disk_set_options)   \
  X(archive_write_finish_entry)       \
  X(archive_write_free)               \
  X(archive_write_header)

struct ArchiveCalls {
  NOLM_ARCHIVE_CALLS(NOLM_LIBRARY_FIELD)
};

// The table, loaded at the first call; the same error ever after when the
// library could not be loaded.
Result<const ArchiveCalls*> archive_calls();

}  // namespace nolm::platform
