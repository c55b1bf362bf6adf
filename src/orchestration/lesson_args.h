/*
 * Carries the three strings both lesson commands take, read from JSON under the keys sessionId,
 * commit and path, with equality comparing every field.
 */
#pragma once
// The argument record of the lesson commands.

#include <string>

#include "json/codec.h"

namespace nolm::orchestration {

struct LearnedArgs {
  std::string session_id;
  std::string commit;
  std::string path;
  friend bool operator==(const LearnedArgs&, const LearnedArgs&) = default;
};
NOLM_JSON_RECORD(LearnedArgs, "Args", field("sessionId", &LearnedArgs::session_id),
                 field("commit", &LearnedArgs::commit), field("path", &LearnedArgs::path))

}  // namespace nolm::orchestration
