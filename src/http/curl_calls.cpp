#include "http/curl_calls.h"

namespace nolm::http {

Result<const CurlCalls*> curl_calls() {
  return platform::library_calls<CurlCalls>(
      "libcurl.so.4", [](void* library, const char* soname, CurlCalls& calls) -> Result<> {
        NOLM_CURL_CALLS(NOLM_LIBRARY_RESOLVE)
        // Once, before any other call and while no other thread uses libcurl.
        calls.curl_global_init(CURL_GLOBAL_DEFAULT);
        return {};
      });
}

}  // namespace nolm::http
