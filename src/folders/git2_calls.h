#pragma once
// libgit2's functions as the quick-open index reads ignore rules with them,
// from the library opened at the first index rather than linked (platform/
// loaded_library.h says why).

#include <git2.h>

#include "base/result.h"
#include "platform/loaded_library.h"

namespace nolm::folders {

#define NOLM_GIT2_CALLS(X)      \
  X(git_ignore_path_is_ignored) \
  X(git_libgit2_init)           \
  X(git_repository_free)        \
  X(git_repository_open_ext)    \
  X(git_repository_workdir)

struct Git2Calls {
  NOLM_GIT2_CALLS(NOLM_LIBRARY_FIELD)
};

// The table, loaded and libgit2 started (never shut down) at the first call;
// the same error ever after when the library could not be loaded.
Result<const Git2Calls*> git2_calls();

}  // namespace nolm::folders
