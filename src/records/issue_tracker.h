#pragma once
// Which issue tracker an issue or an account belongs to.

#include "json/codec.h"

namespace nolm::records {

enum class IssueTracker { Github, Linear };
NOLM_JSON_ENUM(IssueTracker, "IssueTracker", {"github", IssueTracker::Github},
               {"linear", IssueTracker::Linear})

}  // namespace nolm::records
