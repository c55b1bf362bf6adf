/*
 * Resolves the libgit2 functions into a table and initialises the library before the table is
 * handed out.
 */
#include "folders/git2_calls.h"

namespace nolm::folders {

Result<const Git2Calls*> git2_calls() {
  return platform::library_calls<Git2Calls>(
      "libgit2.so.1.5", [](void* library, const char* soname, Git2Calls& calls) -> Result<> {
        NOLM_GIT2_CALLS(NOLM_LIBRARY_RESOLVE)
        calls.git_libgit2_init();
        return {};
      });
}

}  // namespace nolm::folders
