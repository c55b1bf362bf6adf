#pragma once
// The commands whose owner is not in this build: what each answers until its
// owner binds a body. A row never answers success for work not done; the
// few that succeed are the commands that answer null or an empty list
// whatever happens.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dispatch/answer.h"

namespace nolm::dispatch {

enum class StandInForm {
  Message,           // "{what} not available in this build yet."
  IssueUnavailable,  // {"kind":"other","detail":<that message>}
  NullFailure,       // the failure text null
  NullSuccess,       // null, always
  EmptyList,         // [], what the missing owner holds when empty
};

struct StandIn {
  std::string_view command;
  std::string_view what;  // the owner and its verb: "bots are"
  StandInForm form;
};

// Every row, in name order.
const std::vector<StandIn>& stand_ins();
std::optional<StandIn> find_stand_in(std::string_view command);

// "{what} not available in this build yet.", `what` with its verb.
std::string not_available(std::string_view what);

// The answer of a row; a command without a row answers with its own name.
Answer stand_in_answer(std::string_view command);

}  // namespace nolm::dispatch
