#pragma once
// Information lines of a session's log: fast-mode notices, general notices
// and switches of the session's agent program.

#include <optional>
#include <string>

#include "json/codec.h"
#include "records/empty_if_unknown.h"
#include "records/harness_kind.h"

namespace nolm::records {

struct FastModeNotice {
  std::string text;

  friend bool operator==(const FastModeNotice&, const FastModeNotice&) = default;
};
NOLM_JSON_RECORD(FastModeNotice, "FastModeNotice", field("text", &FastModeNotice::text))

struct Notice {
  std::string text;
  std::optional<std::string> model;  // a stored "unknown" reads as ""

  friend bool operator==(const Notice&, const Notice&) = default;
};
NOLM_JSON_RECORD(Notice, "Notice", field("text", &Notice::text),
                 field<EmptyIfUnknown>("model", &Notice::model, kDefault))

struct AgentSwitched {
  HarnessKind from;
  HarnessKind to;
  bool resumed = false;  // the switch returned to a harness that resumes its thread

  friend bool operator==(const AgentSwitched&, const AgentSwitched&) = default;
};
NOLM_JSON_RECORD(AgentSwitched, "AgentSwitched", field("from", &AgentSwitched::from),
                 field("to", &AgentSwitched::to),
                 field("resumed", &AgentSwitched::resumed, kDefault))

}  // namespace nolm::records
