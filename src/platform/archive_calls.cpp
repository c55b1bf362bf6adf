#include "platform/archive_calls.h"

namespace nolm::platform {

Result<const ArchiveCalls*> archive_calls() {
  static const Result<ArchiveCalls> loaded = []() -> Result<ArchiveCalls> {
    const char* soname = "libarchive.so.13";
    void* library = TRY(open_library(soname));
    ArchiveCalls calls;
    NOLM_ARCHIVE_CALLS(NOLM_LIBRARY_RESOLVE)
    return calls;
  }();
  if (!loaded) return std::unexpected(loaded.error());
  return &*loaded;
}

}  // namespace nolm::platform
