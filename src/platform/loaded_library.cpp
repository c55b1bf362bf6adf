/*
 * Wraps dlopen and dlsym so that a failure of either comes back as an error text that names the
 * library.
 */
#include "platform/loaded_library.h"

#include <dlfcn.h>

#include <string>

namespace nolm::platform {

namespace {

std::string load_error(const char* soname, const std::string& cause) {
  return with_cause(std::string("could not load ") + soname, cause);
}

}  // namespace

Result<void*> open_library(const char* soname) {
  // RTLD_NOW binds the library's functions here, so an unresolved one fails this call and not a
  // later one.
  void* library = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (library) return library;
  const char* why = ::dlerror();
  return std::unexpected(load_error(soname, why ? why : "unknown error"));
}

Result<void*> library_function(void* library, const char* soname, const char* name) {
  void* function = ::dlsym(library, name);
  if (function) return function;
  return std::unexpected(load_error(soname, std::string("no function ") + name));
}

}  // namespace nolm::platform
