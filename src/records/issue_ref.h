#pragma once
// A reference to one issue in Linear or GitHub, as sessions and user messages
// are tagged with them.

#include <string>

#include "json/codec.h"
#include "records/issue_tracker.h"

namespace nolm::records {

struct IssueRef {
  IssueTracker tracker = IssueTracker::Linear;
  std::string id;
  std::string identifier;  // the tracker's short name, such as "NOL-53"
  std::string title;
  std::string url;

  friend bool operator==(const IssueRef&, const IssueRef&) = default;
};
NOLM_JSON_RECORD(IssueRef, "IssueRef", field("tracker", &IssueRef::tracker),
                 field("id", &IssueRef::id), field("identifier", &IssueRef::identifier),
                 field("title", &IssueRef::title), field("url", &IssueRef::url))

}  // namespace nolm::records
