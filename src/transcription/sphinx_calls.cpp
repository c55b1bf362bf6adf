#include "transcription/sphinx_calls.h"

namespace nolm::transcription {

Result<const SphinxCalls*> sphinx_calls() {
  static const Result<SphinxCalls> loaded = []() -> Result<SphinxCalls> {
    // The sphinxbase functions are found through PocketSphinx, which pulls
    // that library in.
    const char* soname = "libpocketsphinx.so.3";
    void* library = TRY(platform::open_library(soname));
    SphinxCalls calls;
    NOLM_SPHINX_CALLS(NOLM_LIBRARY_RESOLVE)
    return calls;
  }();
  if (!loaded) return std::unexpected(loaded.error());
  return &*loaded;
}

}  // namespace nolm::transcription
