#pragma once
// The remotes that "git remote -v" lists, each name beside its address in
// the host/owner/repo form, for finding which remote points at a repository.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nolm::git {

struct RemoteSlug {
  std::string_view name;  // a view into the output: the list must not outlive it
  std::string slug;
};

// One pair per line holding at least a name and an address, in line order;
// git's fetch and push lines give two equal pairs.
std::vector<RemoteSlug> parse_remote_slugs(std::string_view output);

// The first remote whose address is the identity, else the first whose
// address ends with "/" and the identity's part after its first "/" (all of
// it when it has none); nothing when none matches.
std::optional<std::string_view> remote_pointing_at(const std::vector<RemoteSlug>& remotes,
                                                   std::string_view identity);

}  // namespace nolm::git
