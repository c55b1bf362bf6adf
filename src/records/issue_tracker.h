#pragma once
// Which issue tracker an issue or an account belongs to.

#include "json/codec.h"

namespace nolm::records {

// Declaration order is the order an unknown-variant error lists.
enum class IssueTracker { Linear, Github };
NOLM_JSON_ENUM(IssueTracker, "IssueTracker", {"linear", IssueTracker::Linear},
               {"github", IssueTracker::Github})

}  // namespace nolm::records
