#pragma once
// The repository of a pull request as the GitHub client's search returns it
// (`repository{nameWithOwner owner{__typename}}`).

#include <optional>
#include <string>

#include "json/codec.h"

namespace nolm::git {

// GitHub never answers with the array form of a record: it is refused.
struct RawOwner {
  std::string typename_;
};
NOLM_JSON_RECORD_DESC(RawOwner, record<RawOwner>("RawOwner", field("__typename",
                                                                   &RawOwner::typename_, kDefault))
                                    .without_array_form())

struct RawNamed {
  std::string name_with_owner;
  std::optional<RawOwner> owner;
};
NOLM_JSON_RECORD_DESC(RawNamed,
                      record<RawNamed>("RawNamed",
                                       field("nameWithOwner", &RawNamed::name_with_owner, kDefault),
                                       field("owner", &RawNamed::owner, kDefault))
                          .without_array_form())

// A pull request is kept when its repository is named.
inline bool keeps_pull_request(const std::optional<RawNamed>& repository) {
  return repository && !repository->name_with_owner.empty();
}
inline bool is_organisation_repository(const RawNamed& repository) {
  return repository.owner && repository.owner->typename_ == "Organization";
}

}  // namespace nolm::git
