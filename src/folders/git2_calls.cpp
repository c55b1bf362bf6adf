#include "folders/git2_calls.h"

namespace nolm::folders {

Result<const Git2Calls*> git2_calls() {
  static const Result<Git2Calls> loaded = []() -> Result<Git2Calls> {
    const char* soname = "libgit2.so.1.5";
    void* library = TRY(platform::open_library(soname));
    Git2Calls calls;
    NOLM_GIT2_CALLS(NOLM_LIBRARY_RESOLVE)
    calls.git_libgit2_init();
    return calls;
  }();
  if (!loaded) return std::unexpected(loaded.error());
  return &*loaded;
}

}  // namespace nolm::folders
