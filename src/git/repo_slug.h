#pragma once
// A remote's address reduced to host/owner/repo, lower-cased, so that the
// scheme form and the host-colon form of one repository compare equal.

#include <string>
#include <string_view>

namespace nolm::git {

// Never fails: what is left after the cuts, possibly empty.
std::string repo_slug_from_remote(std::string_view address);

}  // namespace nolm::git
