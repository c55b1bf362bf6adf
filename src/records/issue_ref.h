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
// An array of more than five values fails by its length, as one of fewer does.
NOLM_JSON_RECORD_DESC(IssueRef, record<IssueRef>("IssueRef", field("tracker", &IssueRef::tracker),
                                                 field("id", &IssueRef::id),
                                                 field("identifier", &IssueRef::identifier),
                                                 field("title", &IssueRef::title),
                                                 field("url", &IssueRef::url))
                                    .longer_array_by_length())

}  // namespace nolm::records
