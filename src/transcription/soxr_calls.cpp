/*
 * Fills a table of libsoxr functions by resolving each name in the macro list from the library.
 */
#include "transcription/soxr_calls.h"

namespace nolm::transcription {

Result<const SoxrCalls*> soxr_calls() {
  return platform::library_calls<SoxrCalls>(
      "libsoxr.so.0", [](void* library, const char* soname, SoxrCalls& calls) -> Result<> {
        NOLM_SOXR_CALLS(NOLM_LIBRARY_RESOLVE)
        return {};
      });
}

}  // namespace nolm::transcription
