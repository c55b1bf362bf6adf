#include "http/curl_calls.h"

namespace nolm::http {

Result<const CurlCalls*> curl_calls() {
  static const Result<CurlCalls> loaded = []() -> Result<CurlCalls> {
    const char* soname = "libcurl.so.4";
    void* library = TRY(platform::open_library(soname));
    CurlCalls calls;
    NOLM_CURL_CALLS(NOLM_LIBRARY_RESOLVE)
    // Once, before any other call and while no other thread uses libcurl.
    calls.curl_global_init(CURL_GLOBAL_DEFAULT);
    return calls;
  }();
  if (!loaded) return std::unexpected(loaded.error());
  return &*loaded;
}

}  // namespace nolm::http
