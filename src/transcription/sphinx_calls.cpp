#include "transcription/sphinx_calls.h"

namespace nolm::transcription {

Result<const SphinxCalls*> sphinx_calls() {
  // The sphinxbase functions are found through PocketSphinx, which pulls
  // that library in.
  return platform::library_calls<SphinxCalls>(
      "libpocketsphinx.so.3", [](void* library, const char* soname, SphinxCalls& calls) -> Result<> {
        NOLM_SPHINX_CALLS(NOLM_LIBRARY_RESOLVE)
        return {};
      });
}

}  // namespace nolm::transcription
