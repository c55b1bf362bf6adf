/*
 * Fills the table of libarchive functions by resolving each name in NOLM_ARCHIVE_CALLS from the
 * opened library.
 */
#include "platform/archive_calls.h"

namespace nolm::platform {

Result<const ArchiveCalls*> archive_calls() {
  return library_calls<ArchiveCalls>(
      "libarchive.so.13", [](void* library, const char* soname, ArchiveCalls& calls) -> Result<> {
        NOLM_ARCHIVE_CALLS(NOLM_LIBRARY_RESOLVE)
        return {};
      });
}

}  // namespace nolm::platform
