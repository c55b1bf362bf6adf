/*
 * Holds the arguments of the routine commands that pause or edit a routine, which is named by id
 * in both; listing and deleting use shared records from elsewhere.
 */
#pragma once
// The argument records of the routine commands.

#include <string>

#include "json/codec.h"

namespace nolm::dispatch {

struct SetRoutinePausedArgs {
  std::string id;
  bool paused = false;
  friend bool operator==(const SetRoutinePausedArgs&, const SetRoutinePausedArgs&) = default;
};
NOLM_JSON_RECORD(SetRoutinePausedArgs, "Args", field("id", &SetRoutinePausedArgs::id),
                 field("paused", &SetRoutinePausedArgs::paused))

struct UpdateRoutineArgs {
  std::string id;
  std::string name;
  // name and prompt are both plain strings, so an update carries the two together and cannot mark
  // one as left out.
  std::string prompt;
  friend bool operator==(const UpdateRoutineArgs&, const UpdateRoutineArgs&) = default;
};
NOLM_JSON_RECORD(UpdateRoutineArgs, "Args", field("id", &UpdateRoutineArgs::id),
                 field("name", &UpdateRoutineArgs::name),
                 field("prompt", &UpdateRoutineArgs::prompt))

}  // namespace nolm::dispatch
