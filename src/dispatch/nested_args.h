#pragma once
// Records that stand inside command arguments and belong to no other area:
// what an issue list asks for, and the session that passed a request on
// from another machine.

#include <cstdint>
#include <optional>
#include <string>

#include "dispatch/arg_values.h"
#include "issues/issue_records.h"
#include "json/codec.h"
#include "records/issue_tracker.h"
#include "records/session_index_item.h"

namespace nolm::dispatch {

using issues::IssueQuery;

// The calling session as the sending machine describes it. Its session is
// read only as an object: an index entry keeps unknown keys, so it has no
// array form.
struct Caller {
  records::SessionIndexItem session;
  uint64_t depth = 0;
  bool bot_tree = false;

  friend bool operator==(const Caller&, const Caller&) = default;
};
NOLM_JSON_RECORD(Caller, "Caller", field("session", &Caller::session),
                 field<USize>("depth", &Caller::depth),
                 field("bot_tree", &Caller::bot_tree, kDefault))

}  // namespace nolm::dispatch
