/*
 * Looks up each listed libpulse function by name; the first one missing ends the fill with an
 * error, so callers never get a half-filled table.
 */
#include "platform/pulse_calls.h"

namespace nolm::platform {

Result<const PulseCalls*> pulse_calls() {
  return library_calls<PulseCalls>(
      "libpulse.so.0", [](void* library, const char* soname, PulseCalls& calls) -> Result<> {
        NOLM_PULSE_CALLS(NOLM_LIBRARY_RESOLVE)
        return {};
      });
}

}  // namespace nolm::platform
