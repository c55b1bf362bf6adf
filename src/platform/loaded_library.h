#pragma once
// System libraries opened at their first use instead of linked. A linked
// library is mapped, relocated and started with the program, with every
// library it pulls in; the sound and speech ones would so cost the server
// megabytes of resident memory for the whole of its life, for calls that
// only dictation and recording make.

#include "base/result.h"

namespace nolm::platform {

// Opens `soname` (kept open for the life of the process); the error is
// "could not load {soname}: {cause}".
Result<void*> open_library(const char* soname);
// The address of the function `name` of `library` (opened as `soname`) or of
// a library it pulls in.
Result<void*> library_function(void* library, const char* soname, const char* name);

// The table `Calls` of `soname`'s functions, opened and filled by
// `fill(library, soname, calls)` at the first call; that call's table or
// error after. Each table has one function that calls this.
template <class Calls, class Fill>
Result<const Calls*> library_calls(const char* soname, Fill fill) {
  static const Result<Calls> loaded = [&]() -> Result<Calls> {
    void* library = TRY(open_library(soname));
    Calls calls;
    TRY(fill(library, soname, calls));
    return calls;
  }();
  if (!loaded) return std::unexpected(loaded.error());
  return &*loaded;
}

}  // namespace nolm::platform

// A table of a library's functions is declared from an X-macro list of their
// C names: one pointer per function, of the type of its own declaration.
#define NOLM_LIBRARY_FIELD(name) decltype(&::name) name = nullptr;
// Fills the field `name` of `calls` from `library` (opened as `soname`), or
// returns the error from the enclosing function.
#define NOLM_LIBRARY_RESOLVE(name)                  \
  calls.name = reinterpret_cast<decltype(&::name)>( \
      TRY(::nolm::platform::library_function(library, soname, #name)));
