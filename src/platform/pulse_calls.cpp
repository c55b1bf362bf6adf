#include "platform/pulse_calls.h"

namespace nolm::platform {

Result<const PulseCalls*> pulse_calls() {
  static const Result<PulseCalls> loaded = []() -> Result<PulseCalls> {
    const char* soname = "libpulse.so.0";
    void* library = TRY(open_library(soname));
    PulseCalls calls;
    NOLM_PULSE_CALLS(NOLM_LIBRARY_RESOLVE)
    return calls;
  }();
  if (!loaded) return std::unexpected(loaded.error());
  return &*loaded;
}

}  // namespace nolm::platform
