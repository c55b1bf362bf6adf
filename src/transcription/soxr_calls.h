#pragma once
// libsoxr's functions, from the library opened at the first resampling
// rather than linked (platform/loaded_library.h says why).

#include <soxr.h>

#include "base/result.h"
#include "platform/loaded_library.h"

namespace nolm::transcription {

#define NOLM_SOXR_CALLS(X) \
  X(soxr_clear)            \
  X(soxr_create)           \
  X(soxr_delete)           \
  X(soxr_io_spec)          \
  X(soxr_process)          \
  X(soxr_quality_spec)     \
  X(soxr_runtime_spec)

struct SoxrCalls {
  NOLM_SOXR_CALLS(NOLM_LIBRARY_FIELD)
};

// The table, loaded at the first call; the same error ever after when the
// library could not be loaded.
Result<const SoxrCalls*> soxr_calls();

}  // namespace nolm::transcription
