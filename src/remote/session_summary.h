#pragma once
// A session of this machine as the command-line protocol answers it.

#include "protocol/summaries.h"
#include "records/session_index_item.h"

namespace nolm::remote {

// No machine and not held: those belong to other machines' sessions.
protocol::SessionSummary summarize_session(const records::SessionIndexItem& entry);

}  // namespace nolm::remote
