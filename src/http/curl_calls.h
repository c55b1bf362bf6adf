#pragma once
// libcurl's functions, from the library opened at the first request rather
// than linked (platform/loaded_library.h says why): with what it pulls in
// (GnuTLS, LDAP, Kerberos, RTMP, IDN, PSL) it is megabytes of a server that
// may make no request for hours.

#include <curl/curl.h>

#include "base/result.h"
#include "platform/loaded_library.h"

namespace nolm::http {

#define NOLM_CURL_CALLS(X) \
  X(curl_easy_cleanup)     \
  X(curl_easy_getinfo)     \
  X(curl_easy_init)        \
  X(curl_easy_perform)     \
  X(curl_easy_setopt)      \
  X(curl_easy_strerror)    \
  X(curl_free)             \
  X(curl_global_init)      \
  X(curl_slist_append)     \
  X(curl_slist_free_all)   \
  X(curl_url)              \
  X(curl_url_cleanup)      \
  X(curl_url_get)          \
  X(curl_url_set)

struct CurlCalls {
  NOLM_CURL_CALLS(NOLM_LIBRARY_FIELD)
};

// The table, loaded and globally initialised at the first call; the same
// error ever after when the library could not be loaded.
Result<const CurlCalls*> curl_calls();

}  // namespace nolm::http
