#pragma once
// The repository of a pull request as the GitHub client's search returns it
// (`repository{nameWithOwner owner{__typename}}`).

#include <optional>
#include <string>

#include "json/codec.h"

namespace nolm::git {

struct RawOwner {
  std::string typename_;
};
NOLM_JSON_RECORD(RawOwner, "RawOwner", field("__typename", &RawOwner::typename_, kDefault))

struct RawNamed {
  std::string name_with_owner;
  std::optional<RawOwner> owner;
};
NOLM_JSON_RECORD(RawNamed, "RawNamed", field("nameWithOwner", &RawNamed::name_with_owner, kDefault),
                 field("owner", &RawNamed::owner, kDefault))

// A pull request is kept when its repository is named.
inline bool keeps_pull_request(const std::optional<RawNamed>& repository) {
  return repository && !repository->name_with_owner.empty();
}
inline bool is_organisation_repository(const RawNamed& repository) {
  return repository.owner && repository.owner->typename_ == "Organization";
}

}  // namespace nolm::git
