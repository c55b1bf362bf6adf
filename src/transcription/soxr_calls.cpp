#include "transcription/soxr_calls.h"

namespace nolm::transcription {

Result<const SoxrCalls*> soxr_calls() {
  static const Result<SoxrCalls> loaded = []() -> Result<SoxrCalls> {
    const char* soname = "libsoxr.so.0";
    void* library = TRY(platform::open_library(soname));
    SoxrCalls calls;
    NOLM_SOXR_CALLS(NOLM_LIBRARY_RESOLVE)
    return calls;
  }();
  if (!loaded) return std::unexpected(loaded.error());
  return &*loaded;
}

}  // namespace nolm::transcription
